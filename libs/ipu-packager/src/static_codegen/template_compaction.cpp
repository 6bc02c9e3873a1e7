/*
 * Works on static template plans against the tile program. plan_template_profile_boundaries turns
 * the plan's source maps and per-step profile flags into per-step sample values and checks that
 * every flag is accounted for. compact_template_instances replaces each plan's instance span in
 * the step list with a single placeholder step and rewrites plan.instances to that one-step range.
 */
#include "ipu_runtime/static_codegen/template_compaction.hpp"

#include <algorithm>

#include "ipu_common/fatal.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/lowered_steps.hpp"

namespace ipu_runtime::static_codegen {
namespace {

std::uint8_t flag_at(std::span<const std::uint8_t> flags, std::size_t step) {
  if (step >= flags.size()) ipu_common::fatal("template profile flag lookup is past the tile program");
  return flags[step];
}

}  // namespace

std::vector<StaticTemplateValue> plan_template_profile_boundaries(
    TemplateRecords& records, std::span<const StaticTemplateSourceMap> source_maps,
    std::span<const StepRange> instances, std::optional<std::span<const std::uint8_t>> flags) {
  std::vector<StaticTemplateValue> values;
  values.reserve(source_maps.size());
  if (!flags) {
    values.resize(source_maps.size(), StaticTemplateValue::none());
    return values;
  }
  std::vector<std::uint64_t> counters(instances.size(), 0);
  TemplateColumn column(instances.size());
  for (const StaticTemplateSourceMap& map : source_maps) {
    if (map.size() != instances.size()) fail("static template source map has an invalid instance count");
    for (std::size_t i = 0; i < map.size(); ++i) {
      // An instance with no source step here contributes 0.
      column[i] = map[i] ? flag_at(*flags, *map[i]) : 0;
      counters[i] += column[i];
    }
    const bool flagged = std::ranges::any_of(column, [](std::uint32_t flag) { return flag != 0; });
    // A step where no instance is flagged gets no sample.
    values.push_back(flagged ? records.values(column) : StaticTemplateValue::none());
  }
  // The flag values summed over each instance's whole range must equal what the source maps picked
  // up, so a flagged step that no map entry reaches, or that two entries reach, fails.
  for (std::size_t i = 0; i < instances.size(); ++i) {
    std::uint64_t sum = 0;
    for (std::size_t step = instances[i].start; step < instances[i].end; ++step) sum += flag_at(*flags, step);
    if (sum != counters[i]) fail("static template profile boundary is not represented in aligned code");
  }
  return values;
}

void compact_template_instances(std::vector<ipu_compiler::LoweredTileStep>& steps,
                                std::span<StaticTemplatePlan> plans) {
  // Plans are taken in order, with instance ranges in the original step numbering; shift counts
  // the steps already removed before the current plan, so plans must be sorted and must not
  // overlap. Example: a first plan spanning 10..30 leaves one step and shift 19, so a later start
  // of 40 becomes 21.
  std::size_t shift = 0;
  for (StaticTemplatePlan& plan : plans) {
    if (plan.instances.empty()) ipu_common::fatal("compacted template has no instances");
    // The span runs from the first instance's start to the last instance's end, including any
    // steps between instances.
    const std::size_t first = plan.instances.front().start - shift;
    const std::size_t last = plan.instances.back().end - shift;
    if (first >= steps.size()) fail("template compaction starts outside the tile program");
    if (last <= first || last > steps.size())
      ipu_common::fatal("template instances lie beyond the tile program");
    const auto begin = steps.begin() + static_cast<std::ptrdiff_t>(first);
    const auto end = steps.begin() + static_cast<std::ptrdiff_t>(last);
    plan.exchange_step_count = static_cast<std::uint64_t>(std::count_if(
        begin, end, [](const ipu_compiler::LoweredTileStep& s) { return as_exchange(s) != nullptr; }));
    // The phase is read before erase invalidates begin.
    const std::size_t phase = step_phase(*begin);
    const auto placeholder = steps.erase(begin, end);
    steps.insert(placeholder, ipu_compiler::LoweredIdleStep{kTemplatePlaceholderOperation, phase});
    plan.instances = {StepRange{first, first + 1}};
    shift += (last - first) - 1;
  }
}

}  // namespace ipu_runtime::static_codegen
