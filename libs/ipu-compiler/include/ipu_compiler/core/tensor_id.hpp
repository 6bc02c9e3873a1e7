// TensorId: the 64-bit identifier of a tensor, unique within one schedule.
// Fresh identifiers come from the allocation store (the first being 1); every
// planner, pass and the packager name tensors by it.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include <fmt/format.h>

namespace ipu_compiler {

struct TensorId {
  std::uint64_t value = 0;

  constexpr TensorId() = default;
  constexpr explicit TensorId(std::uint64_t v) : value(v) {}

  friend constexpr bool operator==(TensorId, TensorId) = default;
  friend constexpr auto operator<=>(TensorId, TensorId) = default;

  template <typename H>
  friend H AbslHashValue(H h, TensorId id) {
    return H::combine(std::move(h), id.value);
  }
};

// Debug form: "TensorId(7)".
std::string debug_string(TensorId id);
// Writes the debug form (test failure output).
std::ostream& operator<<(std::ostream& out, TensorId id);

}  // namespace ipu_compiler

template <>
struct std::hash<ipu_compiler::TensorId> {
  std::size_t operator()(ipu_compiler::TensorId id) const noexcept {
    return std::hash<std::uint64_t>{}(id.value);
  }
};

// Display form: the identifier in decimal, as messages print it.
template <>
struct fmt::formatter<ipu_compiler::TensorId> : fmt::formatter<std::uint64_t> {
  template <typename FormatContext>
  auto format(ipu_compiler::TensorId id, FormatContext& ctx) const {
    return fmt::formatter<std::uint64_t>::format(id.value, ctx);
  }
};
