// Decoding, writing and cutting off the cycle profile of a run.
#include "marwen/cycle_profile_output.hpp"

#include <algorithm>

#include "ipu_common/log.hpp"
#include "marwen/output_files.hpp"
#include "marwen/run_settings.hpp"
#include "marwen/variables.hpp"

namespace marwen {

// Returns how many host output bytes to keep. That is all of them when the profile variable is
// unset; otherwise it is the bytes before layout.output_offset.
std::size_t write_cycle_profile(const Environment& env, const ipu_runtime::ProfileLayout& layout,
                                std::span<const std::uint8_t> host_output) {
  const auto path = env.path(vars::kProfileOutput);
  if (!path) return host_output.size();
  const auto clock = read_clock_hz(env);
  {
    const auto report = ipu_runtime::ProfileLayout::decode(layout, host_output, clock);
    with_file_variable(vars::kProfileOutput, [&] { report.write(*path); });
  }
  ipu_common::log::info("marwen", "wrote semantic SigLIP cycle profile",
                        {{"path", path->string()}, {"clock_hz", clock}});
  // Capped at the output size. For example, 1000 bytes with offset 800 keeps 800, and offset 1200
  // keeps 1000.
  return static_cast<std::size_t>(std::min<std::uint64_t>(host_output.size(), layout.output_offset));
}

}  // namespace marwen
