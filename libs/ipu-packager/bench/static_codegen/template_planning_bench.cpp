// Static template planning on a synthetic tile program of encoder-layer size:
// 27 layers of 20 exchange phases (two epochs each, nine-word plans with a
// moving word and a sender patch) and 20 compute phases (24 kernel calls each,
// addresses moving per layer, one call missing in every other layer so the
// call merge has work). Planned for one tile, and for 1472 tiles on the pool.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <benchmark/benchmark.h>

#include "ipu_runtime/static_codegen/template_planning.hpp"

namespace {

using namespace ipu_runtime::static_codegen;

// Each pair is one exchange phase followed by one compute phase, so a layer spans 40 phases.
constexpr std::size_t kPhasePairs = 20;
constexpr std::size_t kCallsPerPhase = 24;

struct SyntheticTile {
  ipu_compiler::LoweredTileProgram program;
  std::vector<std::uint32_t> plan_addresses;
  std::vector<std::vector<std::uint32_t>> rows;
  std::vector<std::optional<SenderPatch>> sender_patches;
  std::vector<ipu_runtime::StaticTemplateRegion> regions;

  // Holds the address of `program`, so the SyntheticTile must outlive the input and must not be
  // moved while the input is in use.
  TemplatePlanningInput input() const {
    return {&program, plan_addresses, rows, sender_patches, std::nullopt};
  }
};

SyntheticTile make_tile(std::size_t layers, std::uint32_t tile) {
  SyntheticTile t;
  std::vector<ipu_compiler::SpecializationKeyPtr> keys;
  // The 24 keys use only six kernel names (c % 6). For example, calls 0, 6, 12 and 18 all name
  // gemm_f16_block_0.
  for (std::size_t c = 0; c < kCallsPerPhase; ++c) {
    ipu_compiler::SpecializationKey key;
    key.kernel = "gemm_f16_block_" + std::to_string(c % 6);
    keys.push_back(ipu_compiler::make_specialization_key(std::move(key)));
  }
  // One instance per layer over phases [40 x layer, 40 x layer + 40); layer 2, for example, covers
  // [80, 120).
  ipu_runtime::StaticTemplateRegion region{"encoder_layer", {}};
  const std::size_t phases_per_layer = 2 * kPhasePairs;
  for (std::size_t layer = 0; layer < layers; ++layer) {
    const std::size_t first_phase = layer * phases_per_layer;
    region.instances.push_back({first_phase, first_phase + phases_per_layer});
    // Addresses move by 0x40 per layer; layer 3 shifts them by 0xC0.
    const auto shift = static_cast<std::uint32_t>(0x40 * layer);
    for (std::size_t pair = 0; pair < kPhasePairs; ++pair) {
      const std::size_t phase = first_phase + 2 * pair;
      for (std::size_t epoch = 0; epoch < 2; ++epoch) {
        ipu_compiler::LoweredExchangeStep step;
        // Word 1 changes with both layer and tile; the other eight words are the same in every
        // step.
        std::vector<std::uint32_t> words{0x41800003, 0x1000 + shift + tile, 0x43A00000, 0, 0, 0, 0, 0, 0};
        step.program = std::make_shared<const std::vector<std::uint32_t>>(words);
        step.phase = phase;
        step.epoch = epoch;
        t.program.steps.push_back(step);
        // Plan addresses are 0x40 apart in step order: the k-th exchange step gets 0x50000 + 0x40
        // x k.
        const auto address = static_cast<std::uint32_t>(0x50000 + 0x40 * t.plan_addresses.size());
        t.plan_addresses.push_back(address);
        t.rows.push_back(words);
        t.sender_patches.push_back(SenderPatch{address, 0x5000 + shift, 0});
      }
      for (std::size_t c = 0; c < kCallsPerPhase; ++c) {
        // In odd layers the call at index pair % 24 is dropped. Since pair < 20, each of calls 0
        // to 19 is dropped once per odd layer, and calls 20 to 23 never are.
        if (layer % 2 == 1 && c == pair % kCallsPerPhase) continue;
        ipu_compiler::KernelCommand command;
        command.key = keys[c];
        command.arguments = {64, static_cast<std::uint32_t>(c)};
        command.inputs.resize(3);
        ipu_compiler::LoweredComputeCommand call;
        call.command = ipu_compiler::make_kernel_command(std::move(command));
        const auto base = static_cast<std::uint32_t>(0x88000 + 0x200 * c);
        // The middle input stays fixed across layers while the other two move with the shift. For
        // example, call 1 of layer 1 reads 0x88240, 0x90200 and 0xC0040.
        call.input_addresses = {base + shift, base + 0x8000, 0xC0000 + shift};
        call.output_address = base + 0x10000 + shift;
        call.phase = phase + 1;
        call.ordinal = c;
        t.program.steps.push_back(call);
      }
    }
  }
  t.regions.push_back(std::move(region));
  return t;
}

void BM_PlanOneTile(benchmark::State& state) {
  // With 27 layers there are 1080 exchange steps and 12960 - 13 x 20 = 12700 calls, for 13780
  // steps in total. With 4 layers there are 160 + 1880 = 2040.
  const SyntheticTile tile = make_tile(static_cast<std::size_t>(state.range(0)), 0);
  for (auto _ : state) benchmark::DoNotOptimize(plan_static_templates(tile.input(), tile.regions, 0, true));
  state.counters["steps"] = static_cast<double>(tile.program.steps.size());
}
BENCHMARK(BM_PlanOneTile)->Arg(4)->Arg(27)->Unit(benchmark::kMillisecond);

void BM_PlanAllTiles(benchmark::State& state) {
  std::vector<SyntheticTile> tiles;
  // Only four distinct tile programs occur (t % 4). All tiles are built before any input takes
  // their addresses, so the vector does not grow afterwards.
  for (std::uint32_t t = 0; t < 1472; ++t) tiles.push_back(make_tile(27, t % 4));
  std::vector<TemplatePlanningInput> inputs;
  for (const SyntheticTile& tile : tiles) inputs.push_back(tile.input());
  for (auto _ : state) {
    // The first tile's regions serve every tile, because make_tile builds the same region whatever
    // the tile.
    benchmark::DoNotOptimize(plan_static_templates_per_tile(inputs, tiles.front().regions, 0, true));
  }
}
BENCHMARK(BM_PlanAllTiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
