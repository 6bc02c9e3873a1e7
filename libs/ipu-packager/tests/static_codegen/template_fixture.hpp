// A small repeated schedule on one tile for the template planning tests:
// instances of three phases (one exchange epoch, a compute phase of gemm and
// gelu, a compute phase with one add) whose addresses move per layer, with
// the packager's exchange tables (plan addresses, normalised rows, sender
// patches) for it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codegen_fixture.hpp"
#include "ipu_runtime/static_codegen/template_planning.hpp"

namespace ipu_runtime::static_codegen::test {

inline ipu_compiler::LoweredTileStep with_ordinal(ipu_compiler::LoweredTileStep step, std::size_t ordinal) {
  std::get<ipu_compiler::LoweredComputeCommand>(step).ordinal = ordinal;
  return step;
}

inline ipu_compiler::LoweredTileStep with_abi(ipu_compiler::LoweredTileStep step,
                                              ipu_compiler::KernelAbi abi) {
  auto& call = std::get<ipu_compiler::LoweredComputeCommand>(step);
  ipu_compiler::with_edit(call.command, [&](ipu_compiler::KernelCommand& command) {
    ipu_compiler::with_edit(command.key, [&](ipu_compiler::SpecializationKey& key) { key.abi = abi; });
  });
  return step;
}

struct LayerSchedule {
  ipu_compiler::LoweredTileProgram program;
  std::vector<std::uint32_t> plan_addresses;
  std::vector<std::vector<std::uint32_t>> rows;
  std::vector<std::optional<SenderPatch>> sender_patches;
  std::vector<StaticTemplateRegion> regions;

  TemplatePlanningInput input() const {
    return {&program, plan_addresses, rows, sender_patches, std::nullopt};
  }

  // Layer L: phase 3L exchanges, phase 3L + 1 runs gemm and gelu, phase
  // 3L + 2 runs add unless `skip_add` (then the tile has no step there).
  void add_layer(std::uint32_t layer, bool skip_add = false) {
    const std::size_t phase = 3 * layer;
    const std::uint32_t shift = 0x100 * layer;
    const std::uint32_t plan = 0x1000 + 0x40 * layer;
    program.steps.push_back(active_exchange(phase));
    plan_addresses.push_back(plan);
    rows.push_back({0x41800003, 0x1234 + layer, 0x43A00000});
    sender_patches.push_back(SenderPatch{plan, 0x5000 + layer, 0});
    program.steps.push_back(
        compute_step(phase + 1, "gemm", {0x88000 + shift, 0x90000}, 0xA0000 + shift, {64}));
    program.steps.push_back(
        with_ordinal(compute_step(phase + 1, "gelu", {0xA0000 + shift}, 0xA0000 + shift), 1));
    if (!skip_add) {
      program.steps.push_back(compute_step(phase + 2, "add", {0xC0000}, 0xB0000 + 2 * shift, {0x12345678}));
    }
  }
};

// Three layers, the second without its add, as one region.
inline LayerSchedule three_layers(bool skip_middle_add = true) {
  LayerSchedule schedule;
  for (std::uint32_t layer = 0; layer < 3; ++layer) schedule.add_layer(layer, skip_middle_add && layer == 1);
  schedule.regions.push_back({"encoder_layer", {{0, 3}, {3, 6}, {6, 9}}});
  return schedule;
}

}  // namespace ipu_runtime::static_codegen::test
