// What ties a template back to the tile program it was cut from.
// plan_template_profile_boundaries carries the tile's cycle-sampling flags
// (one byte per program step) over to the body and proves that no flagged
// step of any instance is lost by the sharing; template planning calls it for
// the before-step and the after-step flags. compact_template_instances then
// replaces all instances of each template by one placeholder step, where the
// emitter puts the template's call site; the packager runs it on each tile
// program and its plans before emission.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_runtime/static_codegen/template_plan.hpp"
#include "ipu_runtime/static_codegen/template_records.hpp"
#include "ipu_runtime/static_codegen/template_value.hpp"

namespace ipu_runtime::static_codegen {

// Operation identifier of the placeholder idle step of a compacted template.
inline constexpr std::uint64_t kTemplatePlaceholderOperation = 0xFFFFFFFFFFFFFFFF;

// One sampling value per body step: None for every step without `flags`;
// otherwise None where no instance's mapped step is flagged, else the value
// of the per-instance flag column (which may add a record column). `source_maps`
// holds one map per body step, each with one entry per instance. RuntimeError
// "static template source map has an invalid instance count", or "static
// template profile boundary is not represented in aligned code" when an
// instance has flagged steps that no body step stands for; the errors of
// `records`.
std::vector<StaticTemplateValue> plan_template_profile_boundaries(
    TemplateRecords& records, std::span<const StaticTemplateSourceMap> source_maps,
    std::span<const StepRange> instances, std::optional<std::span<const std::uint8_t>> flags);

// Replaces, plan by plan (in planned order), the steps of all instances by one
// idle step with operation kTemplatePlaceholderOperation and the phase of the
// first step it replaces; the plan's instances become that single step and its
// exchange_step_count the number of exchange steps replaced. RuntimeError
// "template compaction starts outside the tile program"; plans processed
// before it stay rewritten.
void compact_template_instances(std::vector<ipu_compiler::LoweredTileStep>& steps,
                                std::span<StaticTemplatePlan> plans);

}  // namespace ipu_runtime::static_codegen
