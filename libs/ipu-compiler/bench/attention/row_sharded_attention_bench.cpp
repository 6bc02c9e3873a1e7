// The whole row-sharded attention append at the vision tower's size (729
// rows, 16 heads of dimension 72, 1472 tiles; Q, K and V in 16-row shards):
// planning, tile balancing, packing, relocation and the splice, then the
// output gather; and the tile matching alone on 1472 tiles with one shared
// candidate list (the deepest augmenting paths).
#include <benchmark/benchmark.h>

#include <numeric>
#include <optional>
#include <vector>

#include "ipu_compiler/attention/attention_gather.hpp"
#include "ipu_compiler/attention/attention_tile_balance.hpp"
#include "ipu_compiler/attention/row_sharded_attention.hpp"
#include "ipu_exchange/topology.hpp"

namespace {

using namespace ipu_compiler;
using namespace ipu_compiler::attention;
using rowwise::RowShardPlacement;

constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;
constexpr std::uint16_t kRows = 729;
constexpr std::uint16_t kColumns = 1152;
// With 729 rows this gives 46 shards per matrix: 45 full ones and a last one of 729 - 720 = 9
// rows.
constexpr std::uint16_t kShardRows = 16;
const std::vector<SramRegion> kArenas{{0x88000, 0xE8000, false}};

// Builds one matrix's shards and records each in the parent's allocation store. The matrix index
// 0, 1 or 2 (Q, K, V) offsets the tile, so Q lands on tiles 0, 3, 6, …, K on 1, 4, … and V on 2,
// 5, …. The address is one full shard (16 * 1152 * 2 = 0x9000 bytes) per matrix below 0xE8000:
// 0xDF000, 0xD6000 and 0xCD000.
std::vector<RowShardPlacement> add_shards(Schedule& parent, std::size_t matrix) {
  const std::uint32_t bytes = std::uint32_t{kShardRows} * kColumns * 2;
  std::vector<RowShardPlacement> shards;
  for (std::uint16_t start = 0; start < kRows; start += kShardRows) {
    // std::min<int> is needed because kRows - start is computed as int. The last shard gets 9
    // rows.
    const auto rows = static_cast<std::uint16_t>(std::min<int>(kShardRows, kRows - start));
    const auto tile = static_cast<std::uint16_t>((matrix + 3 * shards.size()) % kTiles);
    RowShardPlacement shard{tile,
                            start,
                            rows,
                            kColumns,
                            parent.allocations.next_tensor_id(),
                            static_cast<std::uint32_t>(0xE8000 - (matrix + 1) * bytes)};
    AllocationRecord record;
    record.tensor = shard.tensor;
    record.tile = tile;
    record.address = shard.address;
    // The bytes follow the shard's real rows, so the last shard records 9 * 1152 * 2 = 20736
    // bytes, although its slot holds a full shard.
    record.bytes = std::uint32_t{rows} * kColumns * 2;
    // The shards become live at phase 1, the compute phase that siglip_parent pushes after the
    // exchange phase.
    record.live_from = 1;
    parent.allocations.push(record);
    shards.push_back(shard);
  }
  return shards;
}

// A parent schedule together with the Q, K and V shard placements that the append reads from it.
struct Parent {
  Schedule schedule;
  std::vector<RowShardPlacement> query, key, value;
};

Parent siglip_parent() {
  Parent parent;
  parent.schedule.tile_count = kTiles;
  // Phase 0 is an empty exchange and phase 1 a compute phase, so the shard records' live_from of 1
  // points at an existing phase.
  parent.schedule.phases.emplace_back(Phase::Exchange{});
  parent.schedule.phases.emplace_back(Phase::Compute{{}, 1});
  parent.query = add_shards(parent.schedule, 0);
  parent.key = add_shards(parent.schedule, 1);
  parent.value = add_shards(parent.schedule, 2);
  return parent;
}

FlashAttentionConfig siglip_config() {
  FlashAttentionConfig config;
  config.data_base = 0x88000;
  config.data_limit = 0xE8000;
  config.batch = 1;
  config.sequence_length = kRows;
  config.hidden_size = kColumns;
  config.heads = 16;
  config.tile_count = kTiles;
  return config;
}

void BM_AppendSiglipAttentionWithGather(benchmark::State& state) {
  const Parent parent = siglip_parent();
  for (auto _ : state) {
    state.PauseTiming();
    // The appends change the schedule, so each iteration starts from a fresh copy, and the copy is
    // kept out of the timing.
    Schedule schedule = parent.schedule;
    state.ResumeTiming();
    const FlashAttentionPlan plan = append_flash_attention_from_a16_qkv_in_arenas(
        schedule, parent.query, parent.key, parent.value, siglip_config(), kArenas);
    // The gather append runs on the schedule the attention append produced, so both costs fall in
    // one measurement.
    const auto shards = append_flash_attention_to_a16_row_shards_in_arenas(schedule, plan, kArenas);
    benchmark::DoNotOptimize(shards.data());
  }
}
BENCHMARK(BM_AppendSiglipAttentionWithGather)->Unit(benchmark::kMillisecond);

// A single list holds every tile, and list_of maps every logical tile to it, so all 1472 logical
// tiles compete for the same physical tiles.
void BM_MatchOneSharedList(benchmark::State& state) {
  AttentionTileCandidates candidates;
  candidates.lists.emplace_back(kTiles);
  std::iota(candidates.lists[0].begin(), candidates.lists[0].end(), std::uint16_t{0});
  candidates.list_of.assign(kTiles, 0);
  for (auto _ : state) {
    // The holders are reset at each iteration, so each run of the matching starts with no tile
    // assigned.
    std::vector<std::optional<std::uint16_t>> holders(kTiles);
    std::vector<std::uint8_t> visited(kTiles);
    for (std::uint16_t logical = 0; logical < kTiles; ++logical) {
      // visited is cleared before each logical tile's call, so each search starts with no tile
      // marked.
      std::fill(visited.begin(), visited.end(), std::uint8_t{0});
      benchmark::DoNotOptimize(assign_attention_tile(logical, candidates, holders, visited));
    }
  }
}
BENCHMARK(BM_MatchOneSharedList)->Unit(benchmark::kMillisecond);

}  // namespace
