// Repeated regions: several phase ranges of one schedule with the same
// structure (one range per encoder layer). The run program starts a region
// from the first layer's range and adds each further layer of the same kind as
// an instance; the static control-code generator compiles each region into one
// shared code body.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace ipu_compiler {

class Schedule;

// A half-open range of phase indices [first, second).
using PhaseRange = std::pair<std::size_t, std::size_t>;

// The phase-kind signature of phases [start, end): true for a compute phase,
// false for an exchange phase. Throws CompileError (Graph) when the range is
// reversed, runs past the phase count or is empty.
std::vector<bool> repeated_region_shape(const Schedule& schedule, std::size_t start, std::size_t end);

class RepeatedRegion {
 public:
  // Creates the region from its first instance [start, end). Takes the name
  // by value: pass an owned text to move it in, or a borrowed one to copy it.
  // Throws CompileError (Graph) with the signature's errors.
  RepeatedRegion(std::string name, const Schedule& schedule, std::size_t start, std::size_t end);

  const std::string& name() const noexcept { return name_; }
  // Instance ranges in ascending, non-overlapping order; the first is the one
  // the region was created from.
  const std::vector<PhaseRange>& instances() const noexcept { return instances_; }
  // Phase-kind signature of the first instance.
  const std::vector<bool>& shape() const noexcept { return shape_; }

  // True when [start, end) is a valid range whose signature equals the
  // region's. Reports no error.
  bool is_compatible(const Schedule& schedule, std::size_t start, std::size_t end) const;

  // Adds [start, end) as the next instance. Throws CompileError (Graph) when
  // the range is invalid, its structure differs or it starts before the end
  // of the last instance; the region is then unchanged.
  void push_instance(const Schedule& schedule, std::size_t start, std::size_t end);

 private:
  std::string name_;
  std::vector<PhaseRange> instances_;
  std::vector<bool> shape_;
};

}  // namespace ipu_compiler
