/*
 * Checks that ranges of a schedule's phases repeat one pattern. The shape of a half-open range
 * [start, end) is one flag per phase, set where that phase is compute. A RepeatedRegion takes its
 * shape from its first range. It then accepts more instances only when their shape matches and
 * each starts no earlier than the previous one ends.
 */
#include "ipu_compiler/lifetime/repeated_region.hpp"

#include <fmt/format.h>

#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "lifetime/model_access.hpp"

namespace ipu_compiler {

namespace {

// The signature, or the message of the reason the range has none.
struct ShapeResult {
  std::vector<bool> shape;
  std::string error;
};

// Half-open range: over 6 phases, start 2 and end 5 give three flags for phases 2, 3 and 4. An end
// of 7, an end below the start, or start == end each return only an error message.
ShapeResult compute_shape(const Schedule& schedule, std::size_t start, std::size_t end) {
  const auto& phases = schedule.phases;
  if (end < start || end > phases.size()) {
    return {{},
            fmt::format("repeated region phase range {}..{} exceeds {} phases", start, end, phases.size())};
  }
  if (start == end) return {{}, "repeated region must contain at least one phase"};
  ShapeResult out;
  out.shape.reserve(end - start);
  for (std::size_t p = start; p < end; ++p) {
    out.shape.push_back(phases[p].is_compute());
  }
  return out;
}

std::vector<bool> shape_or_throw(const Schedule& schedule, std::size_t start, std::size_t end) {
  ShapeResult result = compute_shape(schedule, start, end);
  // Both failure paths in compute_shape set a non-empty message, so an empty error means the shape
  // is valid.
  if (!result.error.empty()) throw CompileError::graph(std::move(result.error));
  return std::move(result.shape);
}

}  // namespace

std::vector<bool> repeated_region_shape(const Schedule& schedule, std::size_t start, std::size_t end) {
  return shape_or_throw(schedule, start, end);
}

RepeatedRegion::RepeatedRegion(std::string name, const Schedule& schedule, std::size_t start, std::size_t end)
    : shape_(shape_or_throw(schedule, start, end)) {
  // Runs only after shape_or_throw has succeeded in the initializer, so a bad range throws before
  // any instance is recorded.
  name_ = std::move(name);
  instances_.emplace_back(start, end);
}

bool RepeatedRegion::is_compatible(const Schedule& schedule, std::size_t start, std::size_t end) const {
  // Unlike the other entry points, a bad range here yields false rather than an exception.
  ShapeResult result = compute_shape(schedule, start, end);
  return result.error.empty() && result.shape == shape_;
}

void RepeatedRegion::push_instance(const Schedule& schedule, std::size_t start, std::size_t end) {
  std::vector<bool> shape = shape_or_throw(schedule, start, end);
  if (shape != shape_) {
    fail_graph("instance {} of repeated region {} has a different phase structure", instances_.size(), name_);
  }
  // Ranges may touch but not overlap or go backwards: [3,6) after [0,3) is accepted, while [2,5)
  // after [0,3) fails.
  if (!instances_.empty() && start < instances_.back().second) {
    fail_graph("instances of repeated region {} overlap or are out of order", name_);
  }
  instances_.emplace_back(start, end);
}

}  // namespace ipu_compiler
