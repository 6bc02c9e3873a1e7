// HostRunOptions: the settings of a device run that the run program reads
// from the environment before calling the host runner: today only the
// optional random delay before every host hand-over (host-write jitter).
// The environment is reached through a lookup function so that callers and
// tests can supply their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ipu_common/environment.hpp"

namespace ipu_runtime {

inline constexpr std::string_view kJitterMaxVariable = "IPU_HOST_WRITE_JITTER_MAX_US";
inline constexpr std::string_view kJitterSeedVariable = "IPU_HOST_WRITE_JITTER_SEED";

using ipu_common::EnvironmentLookup;

struct HostWriteJitterSetting {
  std::uint64_t seed = 0;
  std::uint64_t max_delay_us = 0;  // the largest delay in microseconds
  friend bool operator==(const HostWriteJitterSetting&, const HostWriteJitterSetting&) = default;
};

struct HostRunOptions {
  std::optional<HostWriteJitterSetting> jitter;  // absent: no jitter

  // IPU_HOST_WRITE_JITTER_MAX_US (unset: no jitter, the seed is not read)
  // and IPU_HOST_WRITE_JITTER_SEED (unset: a random seed). Throws
  // RuntimeError with the texts of optional_environment_number.
  static HostRunOptions from_environment(
      const EnvironmentLookup& lookup = ipu_common::process_environment_variable);
};

// An optional unsigned 64-bit number: decimal, or hexadecimal after "0x";
// one leading "+" allowed (after the "0x" for hexadecimal), a lone "+" reads
// as empty. Throws RuntimeError "{} is not valid UTF-8" or
// "invalid {} value {:?}: {}" with "cannot parse integer from empty string",
// "invalid digit found in string" or "number too large to fit in target type".
std::optional<std::uint64_t> optional_environment_number(
    std::string_view name, const EnvironmentLookup& lookup = ipu_common::process_environment_variable);

}  // namespace ipu_runtime
