// Static template planning: on one tile, every repeated region becomes one
// StaticTemplatePlan. Phase by phase the instances' steps are matched into
// body steps (exchange epochs one to one, kernel calls through the call
// merge), every per-instance quantity goes through TemplateRecords, the
// record patches between consecutive instances are derived and the tables
// are laid out from a running address. The packager's per-tile exchange
// planning calls it once per tile (plan_static_templates_per_tile runs the
// tiles on the thread pool); the emitter, the patch-stream writer and
// compaction read the plans.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_runtime/static_codegen/template_plan.hpp"
#include "ipu_runtime/template_region/static_template_region.hpp"

namespace ipu_runtime::static_codegen {

// The tile's cycle-sampling flags, one byte per program step each.
struct TemplateProfileFlags {
  std::span<const std::uint8_t> before;
  std::span<const std::uint8_t> after;
};

// What the packager hands in for one tile. The lists after the program hold
// one entry per exchange step of the program, in program order. Borrowed.
struct TemplatePlanningInput {
  const ipu_compiler::LoweredTileProgram* program = nullptr;
  std::span<const std::uint32_t> plan_addresses;
  std::span<const std::vector<std::uint32_t>> normalized_rows;
  std::span<const std::optional<SenderPatch>> sender_patches;
  std::optional<TemplateProfileFlags> profile;
};

struct StaticTemplatePlanning {
  std::vector<StaticTemplatePlan> plans;  // in region order
  std::uint32_t end_address = 0;          // running address after the last template's tables
  friend bool operator==(const StaticTemplatePlanning&, const StaticTemplatePlanning&) = default;
};

// Plans every region (in order; their instances must follow one another) on
// one tile, laying the tables out from `base`; `repeats` adds the transition
// from the last instance back to the first. RuntimeErrors with the planning
// messages ("template {name} has no instances", "template {name} changes
// phase kind in phase {p}", "unused exchange plan while planning static
// templates", ...), the layout overflows, the integer-conversion error, and
// the errors of the call merge, the profile boundaries and the expansion
// checks. Without regions only the inputs are checked.
StaticTemplatePlanning plan_static_templates(const TemplatePlanningInput& input,
                                             std::span<const StaticTemplateRegion> regions,
                                             std::uint32_t base, bool repeats);

// plan_static_templates for every tile's input on the thread pool, results
// in tile order; the error of the lowest failing tile is thrown.
std::vector<StaticTemplatePlanning> plan_static_templates_per_tile(
    std::span<const TemplatePlanningInput> tiles, std::span<const StaticTemplateRegion> regions,
    std::uint32_t base, bool repeats);

}  // namespace ipu_runtime::static_codegen
