// The cycle profile of a run: for every profiled tile, its steps with the two
// cycle-counter samples that bound each. The profiler fills it from the
// per-tile profile preparation and the decoded samples; ProfileReport::write
// stores it as the cycle profile file (one Cap'n Proto message, root Profile,
// format version 3), which the system never reads back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ipu_package {

enum class ProfileStepKind : std::uint8_t {
  Exchange = 0,  // an exchange phase
  Compute = 1,   // a compute step; also the single "graph" step and region steps
  Sync = 2,      // the wait ahead of an exchange ("sync before {}")
  Idle = 3,      // a compute phase in which the tile runs nothing
};

struct ProfileMetadata {
  std::string key;
  std::string value;

  friend bool operator==(const ProfileMetadata&, const ProfileMetadata&) = default;
};

// One profiled step of one tile.
struct ProfileStep {
  std::string name;                       // "graph", "exchange phase {}", "idle compute op {}", ...
  std::string detail;                     // the codelet name of a compute step; empty otherwise
  std::vector<ProfileMetadata> metadata;  // in the order the preparation adds them
  std::uint32_t slot = 0;                 // index among the tile's steps
  std::uint32_t phase = 0;                // schedule phase (a region's first phase)
  std::uint32_t third_index = 0;          // exchange epoch of exchange and sync steps; else 0
  ProfileStepKind kind = ProfileStepKind::Compute;

  friend bool operator==(const ProfileStep&, const ProfileStep&) = default;
};

// A step (a copy of its description) with the cycle-counter words that bound it.
struct CycleSample {
  ProfileStep step;
  std::uint32_t start = 0;
  std::uint32_t end = 0;

  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
  std::vector<CycleSample> samples;  // in step order
  std::uint32_t tile = 0;            // the tile number the profile layout records

  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

struct ProfileReport {
  static constexpr std::uint32_t kFormatVersion = 3;

  std::vector<TileProfile> tiles;  // in the profile layout's tile order
  std::uint64_t clock = 0;         // cycles per second

  // Stores the report as the cycle profile file, replacing the named file
  // whole through a temporary file beside it. Throws PackageError (Capnp
  // when the message cannot be written, Io when the file cannot be created
  // or put in place).
  void write(const std::filesystem::path& path) const;

  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

}  // namespace ipu_package
