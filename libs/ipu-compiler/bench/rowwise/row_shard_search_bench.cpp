// The row-shard placement search over a full card: 729 x 1152 activations on
// 1472 tiles whose SRAM is partly taken by resident data.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "ipu_compiler/rowwise/row_shard_search.hpp"

namespace {

using namespace ipu_compiler;

// Builds a 1472-tile schedule where every tile holds four resident records, since default
// live_from 0 and open-end live_until keep them for the whole schedule.
Schedule busy_card() {
  Schedule schedule;
  schedule.tile_count = 1472;
  std::uint64_t tensor = 1;
  for (std::uint16_t tile = 0; tile < 1472; ++tile) {
    // A few resident pieces per tile, of varying size.
    for (std::uint32_t k = 0; k < 4; ++k) {
      // Sizes run from 0x1000 to 0x4C00 bytes, always below the 0x8000 stride between starts, so a
      // tile's pieces never overlap; tile 1, k = 2 gives (7 + 26) % 16 = 1, so 0x1400 bytes.
      const std::uint32_t bytes = 0x1000 + ((tile * 7 + k * 13) % 16) * 0x400;
      schedule.allocations.push(AllocationRecord{
          .tensor = TensorId(tensor++), .tile = tile, .address = 0x88000 + k * 0x8000, .bytes = bytes});
    }
  }
  return schedule;
}

// The resident pieces start at 0x88000, inside the third region.
const std::vector<SramRegion> kArenas = {
    {0x58000, 0x80000, true}, {0x80000, 0x88000, false}, {0x88000, 0xE7BB0, false}};

void BM_RowShardRowsThreeCopies(benchmark::State& state) {
  // Built once outside the timed loop, so only the search is measured.
  const Schedule schedule = busy_card();
  const auto max_rows = static_cast<std::uint16_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        rowwise::choose_row_shard_rows_for_copies_in_arenas(schedule, 729, 1152, max_rows, 3, kArenas));
  }
}
// The argument is the largest rows per shard the search may try.
BENCHMARK(BM_RowShardRowsThreeCopies)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

void BM_ColocatedRowShardLayoutThreeCopies(benchmark::State& state) {
  const Schedule schedule = busy_card();
  const auto max_rows = static_cast<std::uint16_t>(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(rowwise::choose_colocated_row_shard_layout_for_copies_in_arenas(
        schedule, 729, 1152, max_rows, 3, kArenas));
  }
}
BENCHMARK(BM_ColocatedRowShardLayoutThreeCopies)->Arg(16)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace
