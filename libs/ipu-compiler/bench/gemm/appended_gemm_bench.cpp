// Appending the vision tower's GEMMs to a full-card parent that already holds
// one encoder layer (its four projections and bias adds): the whole append
// under a recording policy for 27 instances (plan, rotation choice over all
// tiles, relocation), and the rotation choice on its own.
#include <benchmark/benchmark.h>

#include <vector>

#include "ipu_compiler/gemm/appended_gemm.hpp"
#include "ipu_compiler/gemm/bias_add.hpp"
#include "ipu_compiler/lifetime/schedule_composition.hpp"
#include "ipu_exchange/topology.hpp"

namespace {

using namespace ipu_compiler;

constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;

// The vision tower's GEMM shape: 729 rows with the given inner dimension and columns, 64-wide
// blocks, row blocks of 13 on every tile, and a data window from 0x88000 to 0xE7BB0.
BlockedGemmConfig siglip(std::uint16_t inner, std::uint16_t columns, GemmDataType type) {
  return BlockedGemmConfig{.rows = 729,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 13,
                           .tile_count = kTiles,
                           .data_base = 0x88000,
                           .data_limit = 0xE7BB0,
                           .data_type = type};
}

// One encoder layer's four shapes, indexed by the benchmarks' first argument: 1152 to 3456, 1152
// to 1152, 1152 to 4352 and 4352 back to 1152, all in FP16.
const BlockedGemmConfig kShapes[] = {
    siglip(1152, 3456, GemmDataType::F16), siglip(1152, 1152, GemmDataType::F16),
    siglip(1152, 4352, GemmDataType::F16), siglip(4352, 1152, GemmDataType::F16)};

// An IPU21 memory policy over 0x58000 to 0xE7BB0 that takes two preference orders over the same
// three SRAM element kinds.
MemoryPolicy card_policy() {
  using E = Ipu21SramElement;
  return MemoryPolicy::ipu21(0x58000, 0xE7BB0, {E::OrdinaryHigh, E::OrdinaryLow, E::Interleaved},
                             {E::OrdinaryLow, E::Interleaved, E::OrdinaryHigh});
}

// A parent holding one recorded encoder layer.
const Schedule& layer_parent() {
  // Built once on first use and shared by every benchmark run, so the layer's planning cost stays
  // out of the timings.
  static const Schedule parent = [] {
    Schedule schedule;
    schedule.tile_count = kTiles;
    const MemoryPolicy policy = card_policy();
    ResidentPlacementTemplate placement_template;
    // The recording policy records placement decisions for 27 instances into placement_template,
    // while each shape is planned against the growing schedule.
    const MemoryPolicy recording = policy.record_resident_placement(placement_template, schedule, 27);
    for (const BlockedGemmConfig& request : kShapes) {
      BlockedGemmPlan plan = plan_appended_blocked_gemm_with_memory_policy(schedule, request, recording);
      // Tensor ids are moved past the parent's next free id before the child schedule is appended,
      // so the child's ids cannot collide with those already in the parent.
      remap_gemm_tensors(plan, schedule.allocations.next_tensor_id().value);
      prepare_appended_gemm_lifetimes(plan);
      append_child_schedule(schedule, plan.schedule);
      // The bias add goes straight after each GEMM, into the plain policy's resident regions and
      // over that GEMM's output blocks.
      append_bias_f16_c16_in_arenas(schedule, plan.output_blocks, policy.resident_regions);
    }
    return schedule;
  }();
  return parent;
}

BlockedGemmConfig shape(const benchmark::State& state) {
  BlockedGemmConfig request = kShapes[state.range(0)];
  // The second benchmark argument switches the shape to FP8 weights when it is nonzero, and leaves
  // it FP16 at 0.
  if (state.range(1) != 0) request.data_type = GemmDataType::F16F8Weights;
  return request;
}

void set_label(benchmark::State& state, const BlockedGemmConfig& request) {
  state.SetLabel(std::to_string(request.rows) + "x" + std::to_string(request.inner_dimension) + "x" +
                 std::to_string(request.columns) +
                 (request.data_type == GemmDataType::F16 ? " FP16" : " FP8 weights"));
}

void BM_AppendGemmRecording(benchmark::State& state) {
  const Schedule& parent = layer_parent();
  const BlockedGemmConfig request = shape(state);
  const MemoryPolicy policy = card_policy();
  ResidentPlacementTemplate placement_template;
  for (auto _ : state) {
    // The recording policy is rebuilt inside the timed loop, so its cost is part of every
    // measurement.
    const MemoryPolicy recording = policy.record_resident_placement(placement_template, parent, 27);
    benchmark::DoNotOptimize(plan_appended_blocked_gemm_with_memory_policy(parent, request, recording));
  }
  set_label(state, request);
}
// Eight runs, four shapes times two data types, timed by wall clock.
BENCHMARK(BM_AppendGemmRecording)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ChooseRotation(benchmark::State& state) {
  const Schedule& parent = layer_parent();
  const BlockedGemmConfig request = shape(state);
  // The plan is made once outside the loop, so only the rotation choice is timed.
  const BlockedGemmPlan plan = plan_blocked_gemm(request);
  const MemoryPolicy policy = card_policy();
  // All-zero per-tile vectors for the two per-tile inputs of the rotation choice.
  const std::vector<std::uint64_t> zeros(kTiles, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(choose_resident_tile_rotation_with_projection(
        parent, plan.right_blocks, gemm_right_element_bytes(request.data_type), policy, zeros, zeros, 27));
  }
  set_label(state, request);
}
// Only the first and last shapes, 1152 to 3456 and 4352 to 1152, in FP16.
BENCHMARK(BM_ChooseRotation)->ArgsProduct({{0, 3}, {0}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
