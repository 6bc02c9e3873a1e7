// Planning cost of the vision tower's GEMMs on the full card: the home choice
// scans every tile per operand block, which dominates for these shapes.
#include <benchmark/benchmark.h>

#include "ipu_compiler/gemm/blocked_gemm.hpp"
#include "ipu_compiler/gemm/gemm_row_block.hpp"

namespace {

using ipu_compiler::BlockedGemmConfig;
using ipu_compiler::GemmDataType;

// The same shape as the appended benchmark's, with the 1472 tiles of the full card written as a
// literal.
BlockedGemmConfig siglip(std::uint16_t inner, std::uint16_t columns, GemmDataType type) {
  return BlockedGemmConfig{.rows = 729,
                           .inner_dimension = inner,
                           .columns = columns,
                           .block_dimension = 64,
                           .inner_block_dimension = 64,
                           .row_block_dimension = 13,
                           .tile_count = 1472,
                           .data_base = 0x88000,
                           .data_limit = 0xE7BB0,
                           .data_type = type};
}

// Plans the square 1152 by 1152 projection in FP16. The plan is returned and discarded each
// iteration.
void BM_PlanAttentionProjection(benchmark::State& state) {
  const auto config = siglip(1152, 1152, GemmDataType::F16);
  for (auto _ : state) benchmark::DoNotOptimize(ipu_compiler::plan_blocked_gemm(config));
}
BENCHMARK(BM_PlanAttentionProjection)->Unit(benchmark::kMillisecond);

// The widest shape, 1152 to 4352, with FP8 weights, so the right-hand blocks are smaller than in
// FP16.
void BM_PlanMlpUpProjectionFp8Weights(benchmark::State& state) {
  const auto config = siglip(1152, 4352, GemmDataType::F16F8Weights);
  for (auto _ : state) benchmark::DoNotOptimize(ipu_compiler::plan_blocked_gemm(config));
}
BENCHMARK(BM_PlanMlpUpProjectionFp8Weights)->Unit(benchmark::kMillisecond);

// Times the row block choice alone for the same 729-row, 1152-wide FP16 shape on 1472 tiles, with
// no full plan around it.
void BM_ChooseRowBlock(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        ipu_compiler::choose_gemm_row_block_for_shape(729, 1152, 64, 1152, 64, 1472, GemmDataType::F16));
  }
}
BENCHMARK(BM_ChooseRowBlock);

}  // namespace
