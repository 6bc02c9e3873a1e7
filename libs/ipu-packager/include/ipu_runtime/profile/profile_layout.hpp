// ProfileLayout: where each profiled tile's cycle-counter samples lie in the
// host result of a run, and which profile steps they bound. The profiling
// packager builds it; after the run, decode turns the raw sample words into
// the ProfileReport that the package component writes as the profile file.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_package/profile_report.hpp"

namespace ipu_runtime {

struct ProfileTileLayout {
  std::vector<ipu_package::ProfileStep> steps;  // in sample order
  std::uint64_t offset = 0;                     // byte offset of the tile's samples inside the profile output
  std::uint32_t tile = 0;                       // tile number written into the report
  // True: steps + 1 consecutive sample words, step i lasting from sample i to
  // sample i + 1. False: one (start, end) pair of words per step.
  bool boundary = false;
};

struct ProfileLayout {
  std::vector<ProfileTileLayout> tiles;  // in report order
  std::uint64_t output_offset = 0;       // byte offset of the profile output in the host result

  // One TileProfile per tile layout, with the samples (little-endian u32
  // counter words, copied as read) and the given clock in cycles per second.
  // Throws RuntimeError "profile output offset exceeds host result" or
  // "profile tile range exceeds host result"; nothing is kept on failure.
  static ipu_package::ProfileReport decode(const ProfileLayout& layout,
                                           std::span<const std::uint8_t> host_result, std::uint64_t clock);
};

}  // namespace ipu_runtime
