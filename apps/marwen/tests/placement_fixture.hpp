// Suffix-step services for the placement tests and benchmarks: no device
// objects (counting the builds asked for) and a plain per-tile layout in
// place of the packager's exchange planning and code placement, so the
// static reservation estimate runs its real code generation and
// measurement on a probe schedule.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ipu_runtime/packager/static_reservation_estimate.hpp"
#include "marwen/placement_refinement.hpp"

namespace marwen::test {

// Plans at 0x58000 (one 16-byte program per exchange step), code objects
// packed into the code windows one after another, no support image.
inline ipu_runtime::StaticReservationTileSteps plain_layout_steps() {
  ipu_runtime::StaticReservationTileSteps steps;
  steps.plan_exchange = [](const ipu_compiler::LoweredTileProgram& program,
                           std::span<const ipu_runtime::StaticTemplateRegion>) {
    ipu_runtime::ReservationExchangePlans plans;
    for (const auto& step : program.steps) {
      if (std::holds_alternative<ipu_compiler::LoweredExchangeStep>(step)) {
        plans.plan_addresses.push_back(plans.plan_end);
        plans.plan_end += 16;
      }
    }
    return plans;
  };
  steps.place = [](std::uint16_t, std::span<const std::uint32_t> sizes,
                   std::span<const ipu_runtime::DeviceObject>, std::span<const std::string>,
                   std::span<const ipu_runtime::AddressRange> windows) {
    // Objects one after another through the windows; once they run out (the
    // code is not compacted here), the rest share the first window.
    ipu_runtime::ReservationCodePlacement placement;
    std::size_t w = 0;
    std::uint32_t cursor = windows.empty() ? 0 : windows[0].start;
    for (const std::uint32_t size : sizes) {
      while (w < windows.size() && size > windows[w].end - cursor) {
        if (++w < windows.size()) cursor = windows[w].start;
      }
      if (w >= windows.size()) {
        const ipu_runtime::AddressRange first = windows.empty() ? ipu_runtime::AddressRange{} : windows[0];
        placement.generated.push_back({first.start, first.start + std::min(size, first.size())});
        continue;
      }
      placement.generated.push_back({cursor, cursor + size});
      cursor += size;
    }
    return placement;
  };
  return steps;
}

inline SuffixStepServices no_codelet_services(int& compiled) {
  SuffixStepServices services;
  services.compile = [&compiled](const ipu_compiler::Schedule&, auto, auto) {
    ++compiled;
    return std::vector<ipu_runtime::DeviceObject>{};
  };
  services.estimate = [steps = plain_layout_steps()](const ipu_compiler::Schedule& schedule, auto objects,
                                                     const ipu_compiler::MemoryPolicy& policy, auto regions) {
    return ipu_runtime::estimate_static_reservation_by_tile(schedule, objects, policy, regions, steps);
  };
  return services;
}

}  // namespace marwen::test
