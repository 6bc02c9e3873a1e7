/*
 * Refines a repeated encoder placement by alternating an optimiser pass with a rebuild of the
 * support probe, until the template's rotation signature stops changing or returns to one seen
 * before. run_refinement_passes drives that loop through RefinementSteps callbacks, recording each
 * new signature with its slack and a restore callback. When a signature repeats, it puts back the
 * best placement of the cycle. refine_repeated_encoder_placement binds those callbacks to one
 * candidate's probe and template. It then calls run_placement_suffix_step, which compiles a copy
 * of the probe schedule, estimates per-tile static reservation and runs the global rotation
 * against it.
 */
#include "marwen/placement_refinement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <set>
#include <utility>

#include "ipu_common/fatal.hpp"
#include "ipu_common/log.hpp"
#include "ipu_exchange/topology.hpp"
#include "marwen/codelet_build.hpp"
#include "marwen/gemm_row_specialization.hpp"
#include "marwen/run_error.hpp"

namespace marwen {
namespace {

namespace log = ipu_common::log;
constexpr std::string_view kTarget = "marwen";

// Returns base with the choice's row block and tuning laid over it; every other setting comes from
// base.
EncoderProbeSettings settings_of(const EncoderBlockingChoice& choice, EncoderProbeSettings settings) {
  settings.row_block = choice.row_block;
  settings.tuning = choice.tuning;
  return settings;
}

// A difference in length counts as that many changed entries, and each differing position in the
// shared prefix adds one. For example, {1,2,3} against {1,5} gives 1 + 1 = 2.
std::uint64_t changed_entries(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
  std::uint64_t changed = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) changed += a[i] != b[i] ? 1 : 0;
  return changed;
}

}  // namespace

void run_placement_suffix_step(EncoderBlockingChoice& choice, const EncoderProbeSettings& base,
                               const SuffixStepServices& services) {
  const EncoderProbeSettings settings = settings_of(choice, base);
  RepeatedPlacementProbe& probe = choice.candidate.probe;
  // Works on copies of the probe's schedule and attention plans, so the row specialisation below
  // leaves the probe itself unchanged.
  ipu_compiler::Schedule schedule = probe.probe_schedule;
  std::vector<ipu_compiler::attention::FlashAttentionPlan> plans = probe.attention_plans;
  // Specialises every phase, from 0 to the phase count, before consolidation and compilation read
  // the schedule.
  specialize_gemm_row_operations(schedule.phases, 0, schedule.phases.size());
  const std::vector<ipu_runtime::siglip::AttentionKernelVariant> variants =
      ipu_runtime::siglip::consolidate_attention_kernel_variants(schedule, plans);
  const std::vector<ipu_runtime::DeviceObject> objects = services.compile(schedule, plans, variants);
  const std::vector<ipu_runtime::StaticTemplateRegion> regions{probe.template_region};
  const std::vector<std::uint64_t> reservation =
      services.estimate(schedule, objects, settings.policy, regions);
  // The slack of the global rotation is measured against the compiled reservation, and its
  // statistics replace candidate.optimized.
  const std::vector<std::int64_t> slack =
      settings.policy.optimize_repeated_resident_global_rotation_with_transients(
          probe.placement_template, probe.placement_schedule, choice.candidate.first_repeated_allocation,
          settings.repetitions, probe.tail_permanent, probe.tail_transient, probe.instance_transient_maximum,
          reservation);
  choice.candidate.optimized = SlackStatistics::of(slack);
  log_static_runtime_pressure(reservation, choice.candidate.optimized);
}

SuffixStepServices suffix_step_services(const Environment& env,
                                        ipu_runtime::StaticReservationTileSteps tile_steps) {
  SuffixStepServices services;
  // env is captured by reference, so it must outlive the returned services.
  services.compile = [&env](const ipu_compiler::Schedule& schedule,
                            std::span<const ipu_compiler::attention::FlashAttentionPlan> plans,
                            std::span<const ipu_runtime::siglip::AttentionKernelVariant> variants) {
    return compile_objects(env, schedule, plans, variants);
  };
  // tile_steps moves into the closure, so the estimate service owns its own copy of the steps.
  services.estimate = [steps = std::move(tile_steps)](
                          const ipu_compiler::Schedule& schedule,
                          std::span<const ipu_runtime::DeviceObject> objects,
                          const ipu_compiler::MemoryPolicy& policy,
                          std::span<const ipu_runtime::StaticTemplateRegion> regions) {
    return ipu_runtime::estimate_static_reservation_by_tile(schedule, objects, policy, regions, steps);
  };
  return services;
}

SuffixStepServices suffix_step_services(const Environment& env) {
  // Keeps the compile service built above and replaces only the estimate, with the overload that
  // takes no tile steps.
  SuffixStepServices services = suffix_step_services(env, {});
  services.estimate = [](const ipu_compiler::Schedule& schedule, std::span<const ipu_runtime::DeviceObject> objects,
                         const ipu_compiler::MemoryPolicy& policy,
                         std::span<const ipu_runtime::StaticTemplateRegion> regions) {
    return ipu_runtime::estimate_static_reservation_by_tile(schedule, objects, policy, regions);
  };
  return services;
}

namespace {

// One placement the refinement passed through: its signature, the slack the
// pass that made it measured, and what puts it back into the template
// (empty for the placement the refinement started from).
struct PassedPlacement {
  std::vector<std::uint16_t> signature;
  SlackStatistics statistics;
  std::function<void()> restore;
};

// Fewer overcommitted tiles wins first; larger minimum slack decides only when the counts are
// equal. Equal statistics compare false, so a placement already kept is not displaced by an equal
// one.
bool fits_better(const SlackStatistics& a, const SlackStatistics& b) {
  if (a.overcommitted_tiles != b.overcommitted_tiles) return a.overcommitted_tiles < b.overcommitted_tiles;
  return a.minimum_slack > b.minimum_slack;
}

// The cycle is history[first..] closed by the current placement (the same
// signature as history[first]); its placements are history[first + 1..] and
// the current one, which the template holds. Keeps the best of them when it
// fits, else stops the run.
SlackStatistics keep_best_of_cycle(const std::vector<PassedPlacement>& history, std::size_t first,
                                   const SlackStatistics& current) {
  // kept starts from current, so a history entry must strictly beat it to be chosen. If none does,
  // the template already holds the best and nothing is restored.
  const PassedPlacement* best = nullptr;
  SlackStatistics kept = current;
  for (std::size_t i = first + 1; i < history.size(); ++i) {
    if (fits_better(history[i].statistics, kept)) {
      best = &history[i];
      kept = history[i].statistics;
    }
  }
  // A cycle whose best placement still overcommits a tile ends the run, rather than keeping the
  // least bad one.
  if (kept.overcommitted_tiles > 0) fail_check("suffix-aware repeated placement entered a rotation cycle");
  if (best != nullptr) {
    // Entries have no restore when steps.snapshot is unset. The starting entry at index 0 is never
    // reached, because the scan begins past first.
    if (!best->restore) ipu_common::fatal("the refinement cannot put back a placement of its rotation cycle");
    best->restore();
  }
  // cycle_length counts history[first + 1..] plus the current placement, which comes to
  // history.size() - first.
  log::info(kTarget, "kept the best placement of a suffix-aware rotation cycle",
            {{"cycle_length", static_cast<std::uint64_t>(history.size() - first)},
             {"minimum_slack", kept.minimum_slack},
             {"overcommitted_tiles", kept.overcommitted_tiles}});
  return kept;
}

}  // namespace

SlackStatistics run_refinement_passes(const RefinementSteps& steps) {
  // The starting placement becomes entry 0, with default statistics and no restore, so that a
  // return to it is recognised as a cycle.
  std::vector<PassedPlacement> history{{steps.signature(), {}, {}}};
  SlackStatistics last;
  for (;;) {
    // Rebuilds only when the probe has drifted from the template. This avoids a second rebuild
    // straight after the one at the end of the previous pass.
    if (!steps.probe_matches_template()) steps.rebuild();
    std::vector<std::uint16_t> before = steps.signature();
    last = SlackStatistics::of(steps.optimise());
    std::vector<std::uint16_t> after = steps.signature();
    log::debug(kTarget, "refined repeated placement pass",
               {{"changed_decisions", changed_entries(before, after)},
                {"minimum_slack", last.minimum_slack},
                {"overcommitted_tiles", last.overcommitted_tiles}});
    // A pass that changes no decision is a fixed point, and the loop ends with that pass's
    // statistics.
    if (after == before) break;
    // A signature seen before means the passes now cycle. Its distance from begin marks where the
    // cycle opened.
    const auto seen = std::ranges::find(history, after, &PassedPlacement::signature);
    if (seen != history.end()) {
      last = keep_best_of_cycle(history, static_cast<std::size_t>(seen - history.begin()), last);
      break;
    }
    // The snapshot is taken while the template holds this pass's placement, so its restore puts
    // exactly this placement back.
    history.push_back({std::move(after), last, steps.snapshot ? steps.snapshot() : std::function<void()>{}});
    // The next pass needs a probe built from the changed template.
    steps.rebuild();
  }
  log::info(kTarget, "optimized repeated placement against suffix memory pressure",
            {{"optimized_minimum_slack", last.minimum_slack},
             {"optimized_overcommitted_tiles", last.overcommitted_tiles}});
  return last;
}

void log_static_runtime_pressure(std::span<const std::uint64_t> reservation,
                                 const SlackStatistics& optimized) {
  std::uint64_t minimum = 0;
  std::uint64_t maximum = 0;
  // An empty reservation logs zero for both minimum and maximum.
  if (!reservation.empty()) {
    const auto [lo, hi] = std::minmax_element(reservation.begin(), reservation.end());
    minimum = *lo;
    maximum = *hi;
  }
  // The mean divides by the C600 tile count, not by the number of reservation entries.
  const std::uint64_t sum = std::accumulate(reservation.begin(), reservation.end(), std::uint64_t{0});
  log::info(kTarget, "measured representative per-tile static runtime pressure",
            {{"minimum_bytes", minimum},
             {"maximum_bytes", maximum},
             {"mean_bytes", sum / ipu_exchange::kC600TileCount},
             {"optimized_minimum_slack", optimized.minimum_slack},
             {"optimized_overcommitted_tiles", optimized.overcommitted_tiles}});
}

void refine_repeated_encoder_placement(EncoderBlockingChoice& choice, const EncoderProbeSettings& base,
                                       const SuffixStepServices& services) {
  const EncoderProbeSettings settings = settings_of(choice, base);
  EncoderBlockingCandidate& candidate = choice.candidate;
  RepeatedPlacementProbe& probe = candidate.probe;
  RefinementSteps steps;
  // Every callback captures these locals by reference, which holds because steps is used only
  // within this call.
  steps.optimise = [&] {
    return settings.policy.optimize_repeated_resident_placement(
        probe.placement_template, probe.placement_schedule, candidate.first_repeated_allocation,
        settings.repetitions, probe.headroom);
  };
  steps.signature = [&] { return probe.placement_template.rotation_signature(); };
  steps.rebuild = [&] {
    probe.replace_support(
        build_repeated_encoder_support_probe(choice.patch_embedding, settings, probe.placement_template));
  };
  steps.probe_matches_template = [&] { return probe.matches_template(); };
  steps.snapshot = [&]() -> std::function<void()> {
    // Copies the template snapshot now. Restoring later replaces only the gemm and owner
    // decisions, taken from that copy.
    return [&probe, copy = probe.placement_template.snapshot()] {
      probe.placement_template.replace_gemm_decisions(copy.gemm_decisions());
      probe.placement_template.replace_owner_decisions(copy.owner_decisions());
    };
  };
  candidate.optimized = run_refinement_passes(steps);
  // The global rotation also runs on the placement schedule: only on one
  // built from the template as it now stands.
  if (!probe.matches_template()) steps.rebuild();
  // settings already carries the choice's row block and tuning, so settings_of inside the suffix
  // step yields the same values.
  run_placement_suffix_step(choice, settings, services);
}

std::string sram_regions_debug(std::span<const ipu_compiler::SramRegion> regions) {
  std::string out = "[";
  for (std::size_t i = 0; i < regions.size(); ++i) {
    // fmt prints the bool as true or false. An empty span yields "[]".
    out += fmt::format("{}SramRegion {{ start: {}, end: {}, top_down: {} }}", i == 0 ? "" : ", ",
                       regions[i].start, regions[i].end, regions[i].top_down);
  }
  return out + "]";
}

std::string precision_debug(const SiglipEncoderPrecision& p) {
  return fmt::format("SiglipEncoderPrecision {{ qkv: {}, attention_output: {}, mlp_up: {}, mlp_down: {} }}",
                     p.qkv.debug(), p.attention_output.debug(), p.mlp_up.debug(), p.mlp_down.debug());
}

void finish_encoder_placement(EncoderBlockingChoice& choice, const EncoderConfiguration& configuration,
                              const EncoderProbeSettings& settings, const SuffixStepServices& services) {
  // With one repetition, both refinement and the suffix step are skipped, and candidate.optimized
  // stays as the caller left it.
  if (settings.repetitions > 1) refine_repeated_encoder_placement(choice, settings, services);
  const SlackStatistics& optimized = choice.candidate.optimized;
  // Overcommitment only logs a warning here, and the function continues to its policy log.
  if (optimized.overcommitted_tiles > 0) {
    log::warn(
        kTarget,
        "conservative repeated-placement estimate remains overcommitted; deferring to exact package "
        "placement",
        {{"minimum_slack", optimized.minimum_slack}, {"overcommitted_tiles", optimized.overcommitted_tiles}});
  }
  // With no configured precisions, the log shows a default-constructed precision.
  const SiglipEncoderPrecision configured =
      configuration.precisions.empty() ? SiglipEncoderPrecision{} : configuration.precisions.front();
  log::info(kTarget, "configured encoder tile-memory policy",
            {{"transient", sram_regions_debug(configuration.memory_policy.transient_regions)},
             {"resident", sram_regions_debug(configuration.memory_policy.resident_regions)},
             {"weight_storage", std::string(weight_storage_name(configuration.weight_storage))},
             {"precision", precision_debug(configured)},
             {"resident_f16_layers", configuration.resident_f16_prefix},
             {"row_block_dimension", choice.row_block},
             {"tuning", choice.tuning.debug()}});
}

}  // namespace marwen
