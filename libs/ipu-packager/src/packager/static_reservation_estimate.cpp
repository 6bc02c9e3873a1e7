/*
 * Estimates, for each tile, how many bytes of the memory policy's resident regions the static
 * runtime would occupy. For every lowered tile program, exchange planning and code placement come
 * from caller-given StaticReservationTileSteps. A representative program is emitted with
 * placeholder symbol addresses and then placed. The placed code, the support segments and the plan
 * area are rounded out to whole memory elements and intersected with the resident regions.
 * Planning and measurement each run through parallel_map_ordered, and the per-tile results are
 * logged before being returned.
 */
#include "ipu_runtime/packager/static_reservation_estimate.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "ipu_common/log.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_package/memory_elements.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/address_space.hpp"
#include "ipu_runtime/static_codegen/static_symbols.hpp"
#include "ipu_runtime/static_codegen/tile_emission.hpp"

namespace ipu_runtime {
namespace {

namespace sc = static_codegen;
namespace tm = ipu_exchange::tile_memory;
constexpr std::string_view kPlacementTarget = "ipu_runtime::placement";

AddressRanges resident_ranges_of(const ipu_compiler::MemoryPolicy& policy) {
  AddressRanges ranges;
  for (const ipu_compiler::SramRegion& region : policy.resident_regions)
    ranges.push_back({region.start, region.end});
  // Merging removes overlaps between regions, so a later intersection does not count a byte twice.
  return merge_address_ranges(std::move(ranges));
}

// The whole memory elements `range` touches, as address ranges.
void append_touched_elements(const AddressRange& range, AddressRanges& out) {
  const auto elements = ipu_package::ipu21_effective_memory_elements(range.start, range.size());
  // The element lookup returns nothing for ranges outside tile SRAM, and that case fails with the
  // range in the message.
  if (!elements) fail("executable memory range 0x{:x}..0x{:x} is outside tile SRAM", range.start, range.end);
  for (const ipu_package::MemoryElement& element : *elements) out.push_back({element.base, element.end});
}

// Sums the intersections of every pair. This equals the true overlap only when neither list
// overlaps itself, which the merged inputs here ensure. For example, a=[0,10) and b=[5,8),[9,20)
// give 3+1=4.
std::uint64_t overlap_bytes(std::span<const AddressRange> a, std::span<const AddressRange> b) {
  std::uint64_t total = 0;
  for (const AddressRange& x : a) {
    for (const AddressRange& y : b) {
      const std::uint32_t start = std::max(x.start, y.start);
      const std::uint32_t end = std::min(x.end, y.end);
      if (start < end) total += end - start;
    }
  }
  return total;
}

std::uint64_t total_length(std::span<const AddressRange> ranges) {
  std::uint64_t total = 0;
  for (const AddressRange& range : ranges) total += range.size();
  return total;
}

// Non-owning pointers into the caller's program and plan vectors; those vectors must outlive the
// measurement.
struct TileInputs {
  const ipu_compiler::LoweredTileProgram* program;
  const ReservationExchangePlans* plans;
};

TileReservationMeasurement measure_one_tile(const TileInputs& tile, std::span<const DeviceObject> objects,
                                            bool template_regions_given,
                                            std::span<const AddressRange> resident,
                                            const StaticReservationTileSteps& steps) {
  const ipu_compiler::LoweredTileProgram& program = *tile.program;
  const ReservationExchangePlans& plans = *tile.plans;
  const std::vector<std::string> retained =
      reservation_retained_symbols(program, plans, template_regions_given);

  sc::StaticSymbols symbols;
  // Every retained symbol is bound to the same placeholder address; only object sizes are taken
  // from the emitted program.
  for (const std::string& name : retained) symbols.emplace(name, kReservationPlaceholderAddress);
  const sc::HostPhaseEntries host_phases;
  sc::TileEmissionInput input;
  input.program = &program;
  input.symbols = &symbols;
  input.plan_addresses = plans.plan_addresses;
  input.runs = plans.runs;
  input.templates = plans.templates;
  input.host_phases = &host_phases;
  // Code is emitted as one contiguous block starting at the executable space start, for a single
  // invocation.
  input.addressing = sc::ContiguousCode{tile_sram::kExecutableSpaceStart};
  input.invocations = 1;
  const sc::GeneratedProgram generated = sc::emit(input);

  const std::vector<std::uint32_t> sizes = generated_object_sizes(generated);
  // Windows are derived from plan_end alone, with the other inputs left empty.
  const AddressRanges windows = executable_regions_for_tile({}, plans.plan_end, {});
  const ReservationCodePlacement placement = steps.place(program.tile, sizes, objects, retained, windows);
  return measure_tile_reservation(sizes, placement, plans.plan_end, resident);
}

}  // namespace

std::vector<std::string> reservation_retained_symbols(const ipu_compiler::LoweredTileProgram& program,
                                                      const ReservationExchangePlans& plans,
                                                      bool template_regions_given) {
  // The set removes duplicates and sorts the names. These four symbols are always kept; the
  // template patch symbol is added only with template regions, and the exchange compute run symbol
  // only when plans have runs.
  std::set<std::string> names{std::string(sc::kWorkerBarrierSymbol), std::string(sc::kCompleteSymbol),
                              std::string(sc::kHostRunSymbol), std::string(sc::kRepeatCallSymbol)};
  if (template_regions_given) names.emplace(sc::kTemplatePatchSymbol);
  if (!plans.runs.empty()) names.emplace(sc::kExchangeComputeRunSymbol);
  for (const ipu_compiler::LoweredTileStep& step : program.steps) {
    if (const auto* compute = std::get_if<ipu_compiler::LoweredComputeCommand>(&step)) {
      // Adds the kernel symbol for each compute step in the program.
      names.insert(sc::kernel_symbol_name(compute->command->key->kernel));
    }
  }
  names.insert(plans.kernel_symbols.begin(), plans.kernel_symbols.end());
  return {names.begin(), names.end()};
}

std::vector<std::uint32_t> generated_object_sizes(const static_codegen::GeneratedProgram& program) {
  std::vector<std::uint32_t> sizes;
  sizes.reserve(program.objects.size());
  for (const static_codegen::CodeObject& object : program.objects) {
    // An object whose end is before its start counts as size 0; a size above u32 fails.
    const std::uint64_t size = object.end < object.start ? 0 : object.end - object.start;
    if (!std::in_range<std::uint32_t>(size)) fail("generated preflight object exceeds u32");
    sizes.push_back(static_cast<std::uint32_t>(size));
  }
  return sizes;
}

TileReservationMeasurement measure_tile_reservation(std::span<const std::uint32_t> sizes,
                                                    const ReservationCodePlacement& placement,
                                                    std::uint32_t plan_end,
                                                    std::span<const AddressRange> resident_ranges) {
  AddressRanges touched;
  const AddressRange plan_area{tm::kPlanAreaStart, plan_end};
  for (const AddressRange& range : placement.generated) {
    if (!range.empty()) append_touched_elements(range, touched);
  }
  for (const AddressRange& range : placement.support_segments) {
    if (!range.empty()) append_touched_elements(range, touched);
  }
  // The plan area takes part only when it is non-empty.
  if (!plan_area.empty()) append_touched_elements(plan_area, touched);
  // Merged, so overlap_bytes counts each touched byte once.
  touched = merge_address_ranges(std::move(touched));

  // This check comes before plan_bytes, which is computed by an unsigned subtraction from
  // plan_end.
  if (plan_end < tm::kPlanAreaStart) fail("representative exchange plan precedes its base");
  TileReservationMeasurement m;
  m.unavailable_bytes = overlap_bytes(touched, resident_ranges);
  for (const std::uint32_t size : sizes) m.generated_bytes += size;
  m.support_bytes = total_length(placement.support_segments);
  m.plan_bytes = plan_end - tm::kPlanAreaStart;
  // The first object counts as main code and all the others as template code. For example, sizes
  // {100, 30, 20} give main 100 and template 50.
  m.generated_main_bytes = sizes.empty() ? 0 : sizes.front();
  m.generated_template_bytes = m.generated_bytes - m.generated_main_bytes;
  return m;
}

std::optional<std::size_t> log_static_reservation(std::span<const TileReservationMeasurement> tiles) {
  TileReservationMeasurement maxima;
  std::optional<std::size_t> worst;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const TileReservationMeasurement& t = tiles[i];
    maxima.unavailable_bytes = std::max(maxima.unavailable_bytes, t.unavailable_bytes);
    maxima.generated_bytes = std::max(maxima.generated_bytes, t.generated_bytes);
    maxima.support_bytes = std::max(maxima.support_bytes, t.support_bytes);
    maxima.plan_bytes = std::max(maxima.plan_bytes, t.plan_bytes);
    // The >= makes the last of several tiles with equal unavailable bytes the worst. worst stays
    // empty only when there are no tiles.
    if (!worst || t.unavailable_bytes >= tiles[*worst].unavailable_bytes) worst = i;
  }
  // With no tiles, the worst-tile fields are logged as zeros.
  const TileReservationMeasurement w = worst ? tiles[*worst] : TileReservationMeasurement{};
  ipu_common::log::info(kPlacementTarget, "measured representative static runtime components",
                        {{"maximum_unavailable_bytes", maxima.unavailable_bytes},
                         {"maximum_generated_bytes", maxima.generated_bytes},
                         {"maximum_support_bytes", maxima.support_bytes},
                         {"maximum_plan_bytes", maxima.plan_bytes},
                         {"worst_generated_bytes", w.generated_bytes},
                         {"worst_support_bytes", w.support_bytes},
                         {"worst_plan_bytes", w.plan_bytes},
                         {"worst_generated_main_bytes", w.generated_main_bytes},
                         {"worst_generated_template_bytes", w.generated_template_bytes}});
  return worst;
}

std::vector<std::uint64_t> estimate_static_reservation_by_tile(const ipu_compiler::Schedule& schedule,
                                                               std::span<const DeviceObject> objects,
                                                               const ipu_compiler::MemoryPolicy& policy,
                                                               std::span<const StaticTemplateRegion> regions,
                                                               const StaticReservationTileSteps& steps) {
  // The topology is fixed to c600, and the schedule must cover all of its tiles.
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  if (schedule.tile_count != topology.size()) {
    fail("static reservation preflight requires the complete tile topology");
  }
  // The policy is validated before its resident regions are read.
  policy.validate();
  const AddressRanges resident = resident_ranges_of(policy);
  const std::vector<ipu_compiler::LoweredTileProgram> programs =
      ipu_compiler::lower_tile_programs_for_codegen(schedule, topology);

  const std::vector<ReservationExchangePlans> plans = ipu_common::parallel_map_ordered(
      programs.size(), [&](std::size_t i) { return steps.plan_exchange(programs[i], regions); });
  const bool templates = !regions.empty();
  const std::vector<TileReservationMeasurement> measured =
      ipu_common::parallel_map_ordered(programs.size(), [&](std::size_t i) {
        return measure_one_tile({&programs[i], &plans[i]}, objects, templates, resident, steps);
      });

  // The index of the worst tile is used only inside the log and is dropped here.
  log_static_reservation(measured);
  std::vector<std::uint64_t> out;
  out.reserve(measured.size());
  // Only the unavailable bytes are returned, one entry per lowered tile program.
  for (const TileReservationMeasurement& m : measured) out.push_back(m.unavailable_bytes);
  return out;
}

}  // namespace ipu_runtime
