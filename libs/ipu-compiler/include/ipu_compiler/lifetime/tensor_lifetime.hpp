// Tensor lifetime editors: a planner allocates its tensors live to an open
// end; once the last reader has been appended, end_tensor_lifetimes gives
// their SRAM back from the next phase on. retain_tensor_lifetimes keeps
// tensors live to the end of the graph, make_tensors_resident_since pins
// weights and parameters for the whole schedule. Called by the model builder,
// the run program and the attention output gather.
//
// Each operation takes its tensors as any range of tensor identifiers, of
// placements that name a tensor (a `tensor` member: blocks, row shards; or an
// `output` member: attention tasks), or of nested such ranges, flattened.
// Duplicates count once. All three are all-or-nothing: every check runs
// before the first record changes, so on an error (CompileError, Graph) the
// allocation store is exactly as before.
#pragma once

#include <concepts>
#include <cstddef>
#include <ranges>
#include <span>
#include <type_traits>
#include <vector>

#include "ipu_compiler/core/schedule.hpp"

namespace ipu_compiler::rowwise {

// Closes the open Home and HomeAlias records of the tensors, and of every
// tensor linked to them through aliases (both ways, transitively), at the
// schedule's current phase count. Errors: "cannot end unknown tensor {}",
// "tensor cannot end before an alias becomes live".
void end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors);

// Gives every record of the tensors (any kind, closed ones included) the open
// end. No alias expansion. Error: "cannot retain unknown tensor {}".
void retain_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors);

// Makes the Home and HomeAlias records of the tensors at record index `start`
// or later resident (live from phase 0 to the open end). Pass 0, or the record
// count before a planner call to pin only what that call added. Errors:
// "resident allocation start is out of range", "cannot retain unknown tensor {}".
void make_tensors_resident_since(Schedule& schedule, std::size_t start, std::span<const TensorId> tensors);

namespace tensor_sequence {

template <typename T>
concept NamesTensor = requires(const T& value) {
  { value.tensor } -> std::convertible_to<TensorId>;
};

template <typename T>
concept NamesOutput = !NamesTensor<T> && requires(const T& value) {
  { value.output } -> std::convertible_to<TensorId>;
};

template <typename T>
constexpr bool is_tensor_source() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, TensorId> || NamesTensor<U> || NamesOutput<U>) {
    return true;
  } else if constexpr (std::ranges::input_range<U>) {
    return is_tensor_source<std::ranges::range_reference_t<U>>();
  } else {
    return false;
  }
}

template <typename T>
concept TensorSource = is_tensor_source<T>();

template <typename T>
void gather(std::vector<TensorId>& out, const T& value) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::same_as<U, TensorId>) {
    out.push_back(value);
  } else if constexpr (NamesTensor<U>) {
    out.push_back(value.tensor);
  } else if constexpr (NamesOutput<U>) {
    out.push_back(value.output);
  } else {
    for (const auto& element : value) gather(out, element);
  }
}

// The identifiers of a tensor sequence, flattened in order.
template <TensorSource T>
std::vector<TensorId> flatten(const T& sequence) {
  std::vector<TensorId> out;
  gather(out, sequence);
  return out;
}

}  // namespace tensor_sequence

// The same operations over any tensor sequence: placements, nested lists of
// placements, or several lists passed together (e.g. as an std::array of spans).
template <tensor_sequence::TensorSource T>
void end_tensor_lifetimes(Schedule& schedule, const T& tensors) {
  const auto ids = tensor_sequence::flatten(tensors);
  end_tensor_lifetimes(schedule, std::span<const TensorId>(ids));
}

template <tensor_sequence::TensorSource T>
void retain_tensor_lifetimes(Schedule& schedule, const T& tensors) {
  const auto ids = tensor_sequence::flatten(tensors);
  retain_tensor_lifetimes(schedule, std::span<const TensorId>(ids));
}

template <tensor_sequence::TensorSource T>
void make_tensors_resident_since(Schedule& schedule, std::size_t start, const T& tensors) {
  const auto ids = tensor_sequence::flatten(tensors);
  make_tensors_resident_since(schedule, start, std::span<const TensorId>(ids));
}

}  // namespace ipu_compiler::rowwise
