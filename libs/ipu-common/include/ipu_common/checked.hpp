// Checked arithmetic on unsigned sizes and addresses. Every component computes
// address and size sums and products through these, and turns an overflow into
// its own error whose message names the quantity ("host binding size overflow").
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace ipu_common {

template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) noexcept {
  T out{};
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_sub(T a, T b) noexcept {
  T out{};
  if (__builtin_sub_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) noexcept {
  T out{};
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The quotient rounded up; unlike (a + b - 1) / b it never overflows. b must
// not be zero.
constexpr std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) noexcept {
  return a / b + (a % b != 0 ? 1 : 0);
}

// Narrows a value to T when it fits.
template <std::integral T, std::integral U>
constexpr std::optional<T> checked_cast(U value) noexcept {
  if (!std::in_range<T>(value)) return std::nullopt;
  return static_cast<T>(value);
}

// The message of an overflow: the quantity's name followed by "overflow".
inline std::string overflow_message(std::string_view quantity) {
  std::string out(quantity);
  out += " overflow";
  return out;
}

// Unwraps a checked result or throws the component's error built from the
// overflow message: `value_or_overflow(checked_add(a, b), "tile address",
// [](std::string m) { return CompileError::graph(std::move(m)); })`.
template <typename T, typename MakeError>
T value_or_overflow(std::optional<T> value, std::string_view quantity, MakeError&& make_error) {
  if (!value) throw make_error(overflow_message(quantity));
  return *value;
}

}  // namespace ipu_common
