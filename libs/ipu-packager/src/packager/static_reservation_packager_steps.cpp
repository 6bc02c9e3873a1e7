// The static reservation estimate with the packager's own per-tile steps:
// the exchange planning of the packaging attempt and the code placement with
// the linked support image. The device objects are read once and every
// tile's link uses the same parsed objects.
#include <memory>
#include <vector>

#include "ipu_elf/parsed_object.hpp"
#include "ipu_runtime/packager/exchange_plan.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"
#include "ipu_runtime/packager/static_reservation_estimate.hpp"

namespace ipu_runtime {
namespace {

// Moves the plans into the reservation form: compact_runs become runs and template_plans become
// templates. Other TileExchangePlans fields are not carried over.
ReservationExchangePlans reservation_plans_of(TileExchangePlans plans) {
  ReservationExchangePlans out;
  out.plan_addresses = std::move(plans.plan_addresses);
  out.runs = std::move(plans.compact_runs);
  out.templates = std::move(plans.template_plans);
  out.kernel_symbols = std::move(plans.kernel_symbols);
  out.plan_end = plans.plan_end;
  return out;
}

}  // namespace

StaticReservationTileSteps packager_reservation_tile_steps(std::span<const DeviceObject> objects) {
  // The device objects are parsed once into a shared vector that the placement lambda keeps alive.
  auto parsed = std::make_shared<std::vector<ipu_elf::ParsedObject>>();
  parsed->reserve(objects.size());
  for (const DeviceObject& object : objects) parsed->emplace_back(object);
  auto pointers = std::make_shared<std::vector<const ipu_elf::ParsedObject*>>();
  // The pointers are taken after the vector is complete and it is never changed afterward, so they
  // stay valid while the lambda holds parsed.
  for (const ipu_elf::ParsedObject& object : *parsed) pointers->push_back(&object);

  StaticReservationTileSteps steps;
  steps.plan_exchange = [](const ipu_compiler::LoweredTileProgram& program,
                           std::span<const StaticTemplateRegion> regions) {
    // The planning step captures nothing and depends only on the program and the regions.
    return reservation_plans_of(plan_tile_exchange(program, regions, nullptr, true, false));
  };
  // The DeviceObject span is ignored; every tile links against the pre-parsed objects captured
  // here.
  steps.place = [parsed, pointers](std::uint16_t tile, std::span<const std::uint32_t> sizes,
                                   std::span<const DeviceObject>, std::span<const std::string> retained,
                                   std::span<const AddressRange> windows) {
    ExecutablePlacement placement = place_generated_with_segmented_support(
        tile, sizes, std::span<const ipu_elf::ParsedObject* const>(*pointers), retained,
        AddressRanges(windows.begin(), windows.end()));
    // Only the generated and support ranges are kept from the placement.
    return ReservationCodePlacement{std::move(placement.generated), std::move(placement.support_segments)};
  };
  return steps;
}

std::vector<std::uint64_t> estimate_static_reservation_by_tile(const ipu_compiler::Schedule& schedule,
                                                               std::span<const DeviceObject> objects,
                                                               const ipu_compiler::MemoryPolicy& policy,
                                                               std::span<const StaticTemplateRegion> regions) {
  // Builds the packager steps on each call, so the objects are parsed again every time this
  // overload runs.
  return estimate_static_reservation_by_tile(schedule, objects, policy, regions,
                                             packager_reservation_tile_steps(objects));
}

}  // namespace ipu_runtime
