// The cycle profile output of a profiled run: after the device run, the
// samples each profiled tile left in the "runtime-profile" region of the host
// output are decoded into a profile report, written to IPU_PROFILE_OUTPUT,
// and the region is cut off the host output so the verification sees only
// the results before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu_runtime/profile/profile_layout.hpp"
#include "marwen/environment.hpp"

namespace marwen {

// With IPU_PROFILE_OUTPUT set: reads the clock rate (IPU_CLOCK_HZ), decodes
// the samples (nothing is written when that fails), writes the report, logs
// "wrote semantic SigLIP cycle profile" (path, clock_hz) and returns
// min(host output length, the layout's output offset). Without it: returns
// the host output length and reads nothing. Stops with "IPU_CLOCK_HZ must be
// an integer", the decoder's errors and the profile file's write errors.
std::size_t write_cycle_profile(const Environment& env, const ipu_runtime::ProfileLayout& layout,
                                std::span<const std::uint8_t> host_output);

}  // namespace marwen
