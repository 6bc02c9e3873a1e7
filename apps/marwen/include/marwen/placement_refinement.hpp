// The refinement of the accepted resident placement after the row-block
// search, when more than one layer shares the first layer's precision: the
// template's rotations are re-optimised against the support probe (whose
// headroom includes the network's tail) until they no longer change, then
// the suffix step builds the codelets of the representative repeated block,
// estimates the per-tile static reservation of its code and runs a last
// global rotation that weighs the tail, the instance transients and that
// reservation together. A placement that still overcommits tiles is only
// warned about: the exact package placement decides in the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_runtime/packager/static_reservation_estimate.hpp"
#include "ipu_runtime/siglip/attention_kernel_variant.hpp"
#include "ipu_runtime/template_region/static_template_region.hpp"
#include "marwen/encoder_blocking.hpp"
#include "marwen/encoder_configuration.hpp"
#include "marwen/environment.hpp"

namespace marwen {

// What the suffix step builds and measures with: the device objects of a
// schedule (the codelet build) and the static reservation estimate.
struct SuffixStepServices {
  std::function<std::vector<ipu_runtime::DeviceObject>(
      const ipu_compiler::Schedule&, std::span<const ipu_compiler::attention::FlashAttentionPlan>,
      std::span<const ipu_runtime::siglip::AttentionKernelVariant>)>
      compile;
  std::function<std::vector<std::uint64_t>(
      const ipu_compiler::Schedule&, std::span<const ipu_runtime::DeviceObject>,
      const ipu_compiler::MemoryPolicy&, std::span<const ipu_runtime::StaticTemplateRegion>)>
      estimate;
};

// The codelet build of the environment (compile_objects; `env` is borrowed
// and must outlive the services) and the estimate with the packager's
// per-tile steps.
SuffixStepServices suffix_step_services(const Environment& env,
                                        ipu_runtime::StaticReservationTileSteps tile_steps);
// The same with the packager's own per-tile steps (the run's services).
SuffixStepServices suffix_step_services(const Environment& env);

// The operations of the refinement loop: optimise the template against the
// current support probe (returns the slack), read its signature, rebuild the
// support probe from it, and tell whether the probe was built from the
// template as it stands; `snapshot` copies the template's rotations and
// returns what puts them back.
struct RefinementSteps {
  std::function<std::vector<std::int64_t>()> optimise;
  std::function<std::vector<std::uint16_t>()> signature;
  std::function<void()> rebuild;
  std::function<bool()> probe_matches_template;
  std::function<std::function<void()>()> snapshot;
};

// Optimises until the signature stays. A signature that comes back closes a
// rotation cycle: when one of the cycle's placements has no overcommitted
// tile, the best of them (fewest overcommitted tiles, then the largest
// minimum slack) is put back into the template, "kept the best placement of
// a suffix-aware rotation cycle" is logged and the loop ends; when none
// fits, the run stops with "suffix-aware repeated placement entered a
// rotation cycle". A probe that no longer matches the template is rebuilt
// before the optimiser runs. Logs "optimized repeated placement against
// suffix memory pressure" and returns the statistics of the placement kept.
SlackStatistics run_refinement_passes(const RefinementSteps& steps);

// Logs "measured representative per-tile static runtime pressure" (the
// mean divides by 1472 whatever the list's length).
void log_static_runtime_pressure(std::span<const std::uint64_t> reservation,
                                 const SlackStatistics& optimized);

// The suffix step: on a copy of the probe schedule with its GEMM kernels
// specialised and its attention kernels consolidated, the codelets are
// built and the static reservation estimated; then the global rotation with
// the tail's and the instances' transients and that reservation sets the
// choice's optimised statistics. Logs "measured representative per-tile
// static runtime pressure". The placement schedule must have been built
// from the template as it stands.
void run_placement_suffix_step(EncoderBlockingChoice& choice, const EncoderProbeSettings& settings,
                               const SuffixStepServices& services);

// The refinement loop, then the suffix step, on the accepted choice (its
// probe and optimised statistics change in place). `settings` gives the
// weights, sizes, policy, precision, n and switches; the row block and
// tuning are the choice's.
void refine_repeated_encoder_placement(EncoderBlockingChoice& choice, const EncoderProbeSettings& settings,
                                       const SuffixStepServices& services);

// The driver step after the search: refines when n > 1, warns when tiles
// stay overcommitted, and logs "configured encoder tile-memory policy".
void finish_encoder_placement(EncoderBlockingChoice& choice, const EncoderConfiguration& configuration,
                              const EncoderProbeSettings& settings, const SuffixStepServices& services);

// "[SramRegion { start: 557056, end: 949168, top_down: true }, ...]".
std::string sram_regions_debug(std::span<const ipu_compiler::SramRegion> regions);
// "SiglipEncoderPrecision { qkv: F16, attention_output: ..., mlp_up: ..., mlp_down: ... }".
std::string precision_debug(const SiglipEncoderPrecision& precision);

}  // namespace marwen
