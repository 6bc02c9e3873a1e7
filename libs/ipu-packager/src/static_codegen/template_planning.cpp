/*
 * Plans the static templates of one tile. For each region it maps the instances (repeated phase
 * ranges) onto contiguous tile step ranges and checks that they line up. It then builds a single
 * body in which every per-instance difference becomes a value stored through TemplateRecords.
 * plan_static_templates first re-indexes the packager's exchange lists by tile step. It then runs
 * each region in order through map_instances, plan_phases and finish. Regions must follow one
 * another in step order, and finish carries a running table address from one region to the next.
 */
#include "ipu_runtime/static_codegen/template_planning.hpp"

#include <algorithm>

#include "ipu_common/fatal.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/lowered_steps.hpp"
#include "ipu_runtime/static_codegen/template_call_merge.hpp"
#include "ipu_runtime/static_codegen/template_compaction.hpp"
#include "ipu_runtime/static_codegen/template_records.hpp"
#include "ipu_runtime/static_codegen/template_step_ranges.hpp"
#include "ipu_runtime/static_codegen/template_validation.hpp"
#include "template_layout.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using ipu_compiler::LoweredTileStep;

// A: the packager's per-exchange-step lists spread over the program's steps.
TemplateExchangeTables exchange_tables(const TemplatePlanningInput& input) {
  // The nth exchange step of the program receives the nth entry of each packager list, so the
  // tables are indexed by tile step and non-exchange steps keep empty slots. Example: steps
  // compute, exchange, compute, exchange with two plan addresses put them in slots 1 and 3.
  const auto& steps = input.program->steps;
  if (input.profile &&
      (input.profile->before.size() != steps.size() || input.profile->after.size() != steps.size())) {
    fail("profile boundary count differs from tile step count");
  }
  TemplateExchangeTables tables;
  tables.plan_addresses.resize(steps.size());
  // rows points into input.normalized_rows, so the input must stay alive for as long as the tables
  // are used.
  tables.rows.resize(steps.size(), nullptr);
  tables.sender_patches.resize(steps.size());
  std::size_t next = 0;
  for (std::size_t s = 0; s < steps.size(); ++s) {
    if (!as_exchange(steps[s])) continue;
    // A list shorter than the exchange count leaves later slots empty; plan_epoch fails only if a
    // template exchange reads such a slot.
    if (next < input.plan_addresses.size()) tables.plan_addresses[s] = input.plan_addresses[next];
    if (next < input.normalized_rows.size()) tables.rows[s] = &input.normalized_rows[next];
    if (next < input.sender_patches.size()) tables.sender_patches[s] = input.sender_patches[next];
    ++next;
  }
  // Entries left over after the last exchange step are an error.
  if (input.plan_addresses.size() > next) fail("unused exchange plan while planning static templates");
  if (input.normalized_rows.size() > next) fail("unused exchange plan row while planning static templates");
  if (input.sender_patches.size() > next) fail("unused exchange plan patch while planning static templates");
  return tables;
}

// One region being planned on the tile.
struct RegionPlanner {
  // All four references are borrowed: the program, the tables and the merge table shared by every
  // region of the tile must outlive the planner.
  const StaticTemplateRegion& region;
  const ipu_compiler::LoweredTileProgram& program;
  const TemplateExchangeTables& tables;
  TemplateCallMergeTable& merge_table;
  // Tile step range of each instance, in instance order.
  std::vector<StepRange> instances;
  std::vector<std::vector<StepRange>> phase_ranges;  // per instance, per phase
  // One record per instance; each column that differs across instances extends every record by one
  // word.
  TemplateRecords records;
  // body.steps and body.source_maps grow together; entry i of a body step's source map is the tile
  // step it stands for in instance i.
  TemplateBodyUnderConstruction body;

  RegionPlanner(const StaticTemplateRegion& r, const ipu_compiler::LoweredTileProgram& p,
                const TemplateExchangeTables& t, TemplateCallMergeTable& m)
      : region(r), program(p), tables(t), merge_table(m), records(r.instances.size()) {}

  // previous_end is where the prior region's last instance ended, so the first instance may start
  // at or after it, and each later instance must start exactly where the one before ended.
  // Example: with previous_end 10, instances at steps [12,20) and [20,28) pass, while [12,20) and
  // [21,28) fail.
  void map_instances(std::size_t previous_end) {
    if (region.instances.empty()) fail("template {} has no instances", region.name);
    for (const auto& [first, end] : region.instances) {
      instances.push_back(phase_range_to_step_range(program, PhaseRange{first, end}));
    }
    for (std::size_t i = 0; i < instances.size(); ++i) {
      const bool ordered =
          i == 0 ? instances[0].start >= previous_end : instances[i].start == instances[i - 1].end;
      if (!ordered)
        fail("template {} instances must be ordered, contiguous, and non-overlapping", region.name);
    }
    const auto& [first0, end0] = region.instances.front();
    // Every instance must span the same nonzero number of phases as the first.
    const std::size_t phases = end0 - first0;
    for (const auto& [first, end] : region.instances) {
      if (phases == 0 || end - first != phases)
        fail("template {} instances have different phase counts", region.name);
    }
    for (std::size_t i = 0; i < instances.size(); ++i) {
      const auto& [first, end] = region.instances[i];
      // phase_ranges[i][p] is the step range of phase p inside instance i; a phase with no steps
      // gives an empty range.
      phase_ranges.push_back(phase_step_ranges(program.steps, instances[i], PhaseRange{first, end}));
    }
  }

  void plan_phases() {
    // Every instance has this many phase ranges because the phase counts were checked to be equal.
    const std::size_t phases = phase_ranges.front().size();
    // Usually one body step per step of the first instance.
    body.steps.reserve(instances.front().size() + phases);
    body.source_maps.reserve(instances.front().size() + phases);
    std::vector<StepRange> ranges(instances.size());
    // Each phase is classified over the steps of all instances together. All exchanges with a
    // non-empty first instance make an exchange phase. No exchanges make a compute phase, and an
    // all-empty phase lands here too. Any mix fails. Example: instance 0 exchanging where instance
    // 1 computes in the same phase fails.
    for (std::size_t p = 0; p < phases; ++p) {
      bool all_exchange = true;
      bool any_exchange = false;
      for (std::size_t i = 0; i < instances.size(); ++i) {
        ranges[i] = phase_ranges[i][p];
        for (std::size_t s = ranges[i].start; s < ranges[i].end; ++s) {
          const bool exchange = as_exchange(program.steps[s]) != nullptr;
          all_exchange = all_exchange && exchange;
          any_exchange = any_exchange || exchange;
        }
      }
      if (!ranges[0].empty() && all_exchange) {
        plan_exchange_phase(p, ranges);
      } else if (!any_exchange) {
        merge_template_compute_phase(region.name, p, records, program.steps, ranges, body, merge_table);
      } else {
        fail("template {} changes phase kind in phase {}", region.name, p);
      }
    }
  }

  void plan_exchange_phase(std::size_t p, std::span<const StepRange> ranges) {
    // Each exchange step of the phase is an epoch; epoch k pairs the k-th exchange step of every
    // instance into one body step, so every instance needs the same count.
    const std::size_t epochs = ranges[0].size();
    for (const StepRange& range : ranges) {
      if (range.size() != epochs)
        fail("template {} changes exchange epoch count in phase {}", region.name, p);
    }
    for (std::size_t k = 0; k < epochs; ++k) plan_epoch(ranges, k);
  }

  // Builds one body exchange step. Each field becomes a column with one value per instance, and
  // records.values turns that column into an immediate, a shared value or a record slot.
  void plan_epoch(std::span<const StepRange> ranges, std::size_t k) {
    const std::size_t n = ranges.size();
    StaticTemplateSourceMap map(n);
    TemplateColumn barriers(n);
    std::vector<const SenderPatch*> patches(n, nullptr);
    std::vector<const std::vector<std::uint32_t>*> rows(n, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t s = ranges[i].start + k;
      map[i] = s;
      // std::get cannot fail here because plan_phases only sends phases whose steps are all
      // exchanges.
      barriers[i] =
          exchange_needs_barrier(std::get<ipu_compiler::LoweredExchangeStep>(program.steps[s])) ? 1 : 0;
      if (tables.sender_patches[s]) patches[i] = &*tables.sender_patches[s];
    }
    StaticTemplateStep::Exchange step;
    const auto first_patch = std::ranges::find_if(patches, [](const SenderPatch* p) { return p != nullptr; });
    TemplateColumn column(n);
    // patch_word comes from the first patched instance. patch_address stays unset when every
    // patched instance shares that word; otherwise it is recorded per instance, with 0 for
    // unpatched ones. patch_value is always recorded, with 0 where there is no patch.
    if (first_patch != patches.end()) {
      step.has_patch = 1;
      step.patch_word = (*first_patch)->word;
      const bool same_word = std::ranges::all_of(
          patches, [&](const SenderPatch* p) { return p == nullptr || p->word == step.patch_word; });
      if (!same_word) {
        for (std::size_t i = 0; i < n; ++i) column[i] = patches[i] ? patches[i]->address : 0;
        step.patch_address = records.values(column);
      }
      for (std::size_t i = 0; i < n; ++i) column[i] = patches[i] ? patches[i]->value : 0;
      step.patch_value = records.values(column);
    }
    // Rows may differ in length, and shorter rows read as 0 past their end. Only words where the
    // instances disagree become word patches. Example: rows {7,8,9} and {7,5} skip word 0 and
    // patch word 1 ({8,5}) and word 2 ({9,0}).
    std::size_t longest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      rows[i] = tables.rows[map[i].value()];
      if (rows[i] == nullptr) fail("template exchange has no normalized row");
      longest = std::max(longest, rows[i]->size());
    }
    for (std::size_t w = 0; w < longest; ++w) {
      for (std::size_t i = 0; i < n; ++i) column[i] = w < rows[i]->size() ? (*rows[i])[w] : 0;
      if (std::ranges::all_of(column, [&](std::uint32_t v) { return v == column[0]; })) continue;
      const auto word = narrow<std::uint16_t>(w);
      step.word_patches.push_back({word, records.values(column)});
    }
    // Every instance must have a plan address for its exchange step.
    for (std::size_t i = 0; i < n; ++i) {
      const std::optional<std::uint32_t> address = tables.plan_addresses[map[i].value()];
      if (!address) fail("template exchange has no plan address");
      column[i] = *address;
    }
    step.plan_address = records.values(column);
    // The 0/1 barrier flags become an immediate when all instances agree and a record slot when
    // they mix.
    step.barrier = records.values(barriers);
    // The step and its source map are pushed together so that their indices stay matched.
    body.steps.push_back({std::move(step)});
    body.source_maps.push_back(std::move(map));
  }

  // Order matters. The profile samples read records, instances and source maps, so they are
  // planned before those are moved into the plan. Transitions come from the finished records.
  // Layout places the tables at running and writes the next free address back to running.
  // Validation then checks the finished plan against the program.
  StaticTemplatePlan finish(const std::optional<TemplateProfileFlags>& profile, std::uint32_t& running,
                            bool repeats) {
    StaticTemplatePlan plan;
    plan.name = region.name;
    // Without a profile, both sample plans receive nullopt.
    auto flags = [&](std::span<const std::uint8_t> list) {
      return profile ? std::optional<std::span<const std::uint8_t>>(list) : std::nullopt;
    };
    plan.before_sample_values =
        plan_template_profile_boundaries(records, body.source_maps, instances,
                                         flags(profile ? profile->before : std::span<const std::uint8_t>{}));
    plan.after_sample_values =
        plan_template_profile_boundaries(records, body.source_maps, instances,
                                         flags(profile ? profile->after : std::span<const std::uint8_t>{}));
    plan.instances = std::move(instances);
    plan.shared_values = std::move(records).take_shared_values();
    plan.records = std::move(records).take_records();
    plan.steps = std::move(body.steps);
    plan.transition_patches = template_transitions(plan.records, repeats);
    running = lay_out_template_tables(plan, running);
    validate_template_compute_expansion(program, plan);
    validate_template_exchange_expansion(program, plan, tables);
    return plan;
  }
};

}  // namespace

// Regions are planned in the given order and must follow one another in step order; each region's
// tables start where the previous region's ended, beginning at base.
StaticTemplatePlanning plan_static_templates(const TemplatePlanningInput& input,
                                             std::span<const StaticTemplateRegion> regions,
                                             std::uint32_t base, bool repeats) {
  if (input.program == nullptr) ipu_common::fatal("template planning has no tile program");
  const TemplateExchangeTables tables = exchange_tables(input);
  // end_address starts at base and is advanced by each call to finish.
  StaticTemplatePlanning result{{}, base};
  std::size_t previous_end = 0;
  // One merge table is shared by all regions on this tile.
  TemplateCallMergeTable merge_table;
  for (const StaticTemplateRegion& region : regions) {
    RegionPlanner planner(region, *input.program, tables, merge_table);
    planner.map_instances(previous_end);
    planner.plan_phases();
    // Read before finish, which moves instances out of the planner.
    previous_end = planner.instances.back().end;
    result.plans.push_back(planner.finish(input.profile, result.end_address, repeats));
  }
  return result;
}

// Each tile is planned on its own with the same regions, base and repeats, so every tile's tables
// start at base; result t belongs to tiles[t].
std::vector<StaticTemplatePlanning> plan_static_templates_per_tile(
    std::span<const TemplatePlanningInput> tiles, std::span<const StaticTemplateRegion> regions,
    std::uint32_t base, bool repeats) {
  return ipu_common::parallel_map_ordered(
      tiles.size(), [&](std::size_t t) { return plan_static_templates(tiles[t], regions, base, repeats); });
}

}  // namespace ipu_runtime::static_codegen
