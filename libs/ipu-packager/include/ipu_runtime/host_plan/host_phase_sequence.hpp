// HostPhaseSequence: the host phases of a static host layout seen as one list
// (weight phases, then input phases, then output phases) without copying
// them, with the three segment lengths. The per-tile host plans and the host
// plan bytes walk it; a slice of it is the phase list of one static run.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>

#include "ipu_common/fatal.hpp"
#include "ipu_runtime/host_plan/host_transfers.hpp"

namespace ipu_runtime {

struct StaticHostLayout;

class HostPhaseSequence {
 public:
  HostPhaseSequence() = default;
  HostPhaseSequence(std::span<const StaticHostPhase> weight_phases,
                    std::span<const StaticHostPhase> input_phases,
                    std::span<const StaticHostPhase> output_phases)
      : segments_{weight_phases, input_phases, output_phases} {}
  // One segment only (the weight segment); the others are empty.
  explicit HostPhaseSequence(std::span<const StaticHostPhase> phases) : segments_{phases, {}, {}} {}
  // The layout's phases; the layout must outlive the sequence.
  explicit HostPhaseSequence(const StaticHostLayout& layout);

  // Segment 0: weights, 1: inputs, 2: outputs.
  std::span<const StaticHostPhase> segment(std::size_t index) const { return segments_[index]; }
  std::size_t size() const noexcept {
    return segments_[0].size() + segments_[1].size() + segments_[2].size();
  }
  bool empty() const noexcept { return size() == 0; }

  const StaticHostPhase& operator[](std::size_t index) const {
    for (const auto& segment : segments_) {
      if (index < segment.size()) return segment[index];
      index -= segment.size();
    }
    ipu_common::fatal("host phase index past the end of the sequence");
  }

  // Phases [first, first + count), clipped to the sequence.
  HostPhaseSequence slice(std::size_t first, std::size_t count) const {
    HostPhaseSequence out;
    for (std::size_t s = 0; s < segments_.size(); ++s) {
      const auto& segment = segments_[s];
      const std::size_t skip = std::min(first, segment.size());
      const std::size_t take = std::min(count, segment.size() - skip);
      out.segments_[s] = segment.subspan(skip, take);
      first -= skip;
      count -= take;
    }
    return out;
  }

 private:
  std::array<std::span<const StaticHostPhase>, 3> segments_{};
};

}  // namespace ipu_runtime
