// The static reservation estimate: how many bytes of every tile's resident
// regions the compiled code will take away (exchange plans, generated control
// code and the linked support image each occupy whole memory elements that
// resident tensors then cannot use), measured on a representative schedule
// without packaging it. The run program's row-block search calls it on the
// probe schedule of the accepted candidate and feeds the per-tile result to
// the global rotation optimiser of the resident placement.
//
// Per tile it plans the exchange programs, generates the control code with
// every symbol at a placeholder address, places the code with its support
// image in the tile's code windows and measures the resident bytes that the
// touched memory elements cover. Planning the exchange and placing the code
// are the packager's own per-tile operations; they reach the estimate through
// StaticReservationTileSteps so the estimate stays a pure measurement.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/packager/address_range.hpp"
#include "ipu_runtime/static_codegen/exchange_compute_runs.hpp"
#include "ipu_runtime/static_codegen/generated_code.hpp"
#include "ipu_runtime/static_codegen/template_plan.hpp"
#include "ipu_runtime/template_region/static_template_region.hpp"

namespace ipu_runtime {

// The address every symbol of the generated code gets while measuring: only
// sizes matter.
inline constexpr std::uint32_t kReservationPlaceholderAddress = ipu_exchange::tile_memory::kTileStartAddress;

// One device object file's bytes, linked into every tile's support image.
using DeviceObject = std::vector<std::uint8_t>;

// What the per-tile exchange planning gives the estimate: the tile's plan
// addresses (one per exchange step), compact runs, template plans, the kernel
// symbols of its plans (sorted, without repeats) and the plan area's end.
struct ReservationExchangePlans {
  std::vector<std::uint32_t> plan_addresses;
  std::vector<static_codegen::ExchangeComputeRun> runs;
  std::vector<static_codegen::StaticTemplatePlan> templates;
  std::vector<std::string> kernel_symbols;
  std::uint32_t plan_end = ipu_exchange::tile_memory::kPlanAreaStart;
};

// Where the code of one tile went: one placed range per generated object and
// the support image's segments (sorted and merged).
struct ReservationCodePlacement {
  AddressRanges generated;
  AddressRanges support_segments;
};

// The packager's per-tile operations the estimate drives. `plan_exchange` is
// the per-tile exchange planning with the given template regions, no profile
// code, compact runs allowed and the repeated flag clear; `place` places the
// generated objects of the given sizes with the support image linked from the
// objects, keeping the retained symbols, inside the code windows. Both are
// called from worker threads and may throw.
struct StaticReservationTileSteps {
  std::function<ReservationExchangePlans(const ipu_compiler::LoweredTileProgram& program,
                                         std::span<const StaticTemplateRegion> regions)>
      plan_exchange;
  std::function<ReservationCodePlacement(
      std::uint16_t tile, std::span<const std::uint32_t> sizes, std::span<const DeviceObject> objects,
      std::span<const std::string> retained_symbols, std::span<const AddressRange> windows)>
      place;
};

// The six measurements of one tile, in this order.
struct TileReservationMeasurement {
  std::uint64_t unavailable_bytes = 0;  // resident bytes inside the touched elements
  std::uint64_t generated_bytes = 0;    // all generated code objects
  std::uint64_t support_bytes = 0;      // all support segments
  std::uint64_t plan_bytes = 0;         // plan end - 0x58000
  std::uint64_t generated_main_bytes = 0;
  std::uint64_t generated_template_bytes = 0;

  friend bool operator==(const TileReservationMeasurement&, const TileReservationMeasurement&) = default;
};

// The symbols a tile's support image must keep, sorted and without repeats:
// the worker barrier, completion, host run and repeat call routines; the
// template patch routine with template regions; the exchange/compute run
// routine when the plans hold compact runs; the kernel symbol of every
// compute step; the kernel symbols of the plans.
std::vector<std::string> reservation_retained_symbols(const ipu_compiler::LoweredTileProgram& program,
                                                      const ReservationExchangePlans& plans,
                                                      bool template_regions_given);

// One size per code object (end - start, 0 when end is below start).
// RuntimeError "generated preflight object exceeds u32" for a size above
// 32 bits.
std::vector<std::uint32_t> generated_object_sizes(const static_codegen::GeneratedProgram& program);

// The measurements of one tile from its object sizes, its placed code, its
// plan end and the merged resident ranges. Every non-empty range among the
// placed code, the support segments and 0x58000..plan end covers the whole
// memory elements it touches; the unavailable bytes are the overlap of those
// elements with the resident ranges. RuntimeError "executable memory range
// 0x{:x}..0x{:x} is outside tile SRAM" or "representative exchange plan
// precedes its base".
TileReservationMeasurement measure_tile_reservation(std::span<const std::uint32_t> sizes,
                                                    const ReservationCodePlacement& placement,
                                                    std::uint32_t plan_end,
                                                    std::span<const AddressRange> resident_ranges);

// Logs INFO "measured representative static runtime components" (target
// ipu_runtime::placement) with the maxima of the first four measurements and
// measurements 2 to 6 of the worst tile (largest unavailable bytes, the last
// such tile on a tie; all zero without tiles). Returns the worst tile's index,
// or none without tiles.
std::optional<std::size_t> log_static_reservation(std::span<const TileReservationMeasurement> tiles);

// The unavailable bytes of every logical tile, in tile order. Fails with
// "static reservation preflight requires the complete tile topology" when the
// schedule is not for the C600's 1472 tiles; the policy's, lowering's,
// planning's, code generation's and placement's errors pass through. The
// per-tile work runs on the thread pool; the first error ends the call.
std::vector<std::uint64_t> estimate_static_reservation_by_tile(const ipu_compiler::Schedule& schedule,
                                                               std::span<const DeviceObject> objects,
                                                               const ipu_compiler::MemoryPolicy& policy,
                                                               std::span<const StaticTemplateRegion> regions,
                                                               const StaticReservationTileSteps& steps);

// The packager's own per-tile steps: `plan_tile_exchange` (no profile code,
// compact runs allowed, repeated flag clear) and
// `place_generated_with_segmented_support` with `objects` read once (the
// objects handed to `place` are those given here).
StaticReservationTileSteps packager_reservation_tile_steps(std::span<const DeviceObject> objects);

// The estimate with the packager's own per-tile steps.
std::vector<std::uint64_t> estimate_static_reservation_by_tile(const ipu_compiler::Schedule& schedule,
                                                               std::span<const DeviceObject> objects,
                                                               const ipu_compiler::MemoryPolicy& policy,
                                                               std::span<const StaticTemplateRegion> regions);

}  // namespace ipu_runtime
