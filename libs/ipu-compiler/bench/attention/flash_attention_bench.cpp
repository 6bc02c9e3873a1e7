// Planning time of flash attention at the vision tower's size: 729 rows, 16
// heads of dimension 72 on the 1472 tiles of a C600 (1296 tasks, 8 key blocks
// per head), and of the query block search alone.
#include <benchmark/benchmark.h>

#include "ipu_compiler/attention/block_search.hpp"
#include "ipu_compiler/attention/flash_attention.hpp"

namespace {

using namespace ipu_compiler::attention;

FlashAttentionConfig siglip_config(std::uint16_t batch) {
  FlashAttentionConfig config;
  config.data_base = 0x88000;
  config.data_limit = 0xE8000;
  config.batch = batch;
  config.sequence_length = 729;
  config.hidden_size = 1152;
  config.heads = 16;
  config.tile_count = 1472;
  return config;
}

void BM_PlanSiglipAttention(benchmark::State& state) {
  const FlashAttentionConfig config = siglip_config(1);
  for (auto _ : state) {
    FlashAttentionPlan plan = plan_flash_attention(config);
    benchmark::DoNotOptimize(plan.schedule.phases.data());
  }
}
BENCHMARK(BM_PlanSiglipAttention)->Unit(benchmark::kMillisecond);

void BM_SearchQueryBlocks(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(search_query_block_rows(65535, 1, 1472));
  }
}
BENCHMARK(BM_SearchQueryBlocks)->Unit(benchmark::kMicrosecond);

void BM_SelectKeyBlockRows(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(select_key_block_rows(729, 96, 80));
  }
}
BENCHMARK(BM_SelectKeyBlockRows)->Unit(benchmark::kMicrosecond);

}  // namespace
