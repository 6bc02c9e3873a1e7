/*
 * Tests how a host FP16 matrix is cut into row shards, placed on tiles and serialised into a host
 * tensor set. append_host_a16_matrix splits the rows into near-equal shards no taller than
 * rows_per_shard. For each shard it picks the tile with the fewest permanent bytes that still has
 * room and records a home allocation there. Only once every shard is placed does it push one input
 * binding, with a slice per shard, plus the FP16 bytes. The tests also cover arena order, refusals
 * that allocate nothing, a placement failure that keeps earlier allocations, and the saturating
 * staging bound for reblocking.
 */
#include "ipu_runtime/siglip/host_a16_matrix.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "ipu_common/half.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "test_support/error_text.hpp"

namespace ipu_runtime::siglip {
namespace {

using ipu_compiler::AllocationKind;
using ipu_compiler::AllocationRecord;
using ipu_compiler::kOpenEnd;
using ipu_compiler::Schedule;
using ipu_compiler::SramRegion;
using ipu_compiler::TensorId;
using ipu_compiler::rowwise::RowShardPlacement;

// The default arena is the tile data window; shards fill it downward from kArenaEnd, so a shard of
// n bytes on an empty tile lands at kArenaEnd - n.
constexpr std::uint32_t kArenaStart = ipu_exchange::tile_memory::kDataWindowStart;
constexpr std::uint32_t kArenaEnd = ipu_exchange::tile_memory::kDataWindowEnd;

// A schedule with no phases and no allocations, only a tile count, so each test sets every tile's
// load itself through occupy.
Schedule schedule_with_tiles(std::uint16_t tiles) {
  Schedule schedule;
  schedule.tile_count = tiles;
  return schedule;
}

// Records a home allocation from step 0 under the next free tensor identifier. Left at kOpenEnd it
// counts as permanent bytes that weigh on tile choice; with a finite live_until it still takes
// room but, as the tile-choice test shows, adds no permanent weight.
void occupy(Schedule& schedule, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
            std::uint64_t live_until = kOpenEnd) {
  schedule.allocations.push(AllocationRecord{.kind = AllocationKind::home(),
                                             .tensor = schedule.allocations.next_tensor_id(),
                                             .tile = tile,
                                             .address = address,
                                             .bytes = bytes,
                                             .live_from = 0,
                                             .live_until = live_until});
}

// Value i sits at index i, so every serialised element can be checked against its own position;
// all counts here stay below 2048, where FP16 holds integers exactly.
std::vector<float> counting(std::size_t count) {
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<float>(i);
  return values;
}

// Reads element index of the host bytes as raw FP16 bits, two bytes per element, in the host's
// byte order.
std::uint16_t f16_at(const blocked_data::HostBytes& bytes, std::size_t index) {
  std::uint16_t value = 0;
  std::memcpy(&value, bytes.data() + 2 * index, 2);
  return value;
}

TEST(HostA16Matrix, SplitsRowsEvenlyAndSpreadsShardsOverTheLightestTiles) {
  Schedule schedule = schedule_with_tiles(16);
  occupy(schedule, 15, 0x60000, 64);  // outside the arena; takes identifier 1
  HostTensorSet set;
  const auto data = counting(100 * 16);

  const auto shards =
      append_host_a16_matrix(schedule, "map.input", data, 100, 16, 12, kArenaStart, kArenaEnd, set);

  // Nine shards: one of 12 rows, then eight of 11, each on the next empty tile.
  ASSERT_EQ(shards.size(), 9u);
  // 100 rows at most 12 per shard need 9 shards; 100 = 9 x 11 + 1, so the one extra row goes to
  // shard 0. That gives 12 x 32 = 384 bytes there and 11 x 32 = 352 bytes in every later shard,
  // each at the top of its arena.
  EXPECT_EQ(shards[0], (RowShardPlacement{0, 0, 12, 16, TensorId(2), kArenaEnd - 12 * 32}));
  std::uint16_t row = 12;
  for (std::size_t k = 1; k < shards.size(); ++k) {
    EXPECT_EQ(shards[k], (RowShardPlacement{static_cast<std::uint16_t>(k), row, 11, 16, TensorId(2 + k),
                                            kArenaEnd - 11 * 32}));
    row = static_cast<std::uint16_t>(row + 11);
  }
  // One occupy record plus nine shard records. The last shard sits on tile 8, so tile 15, the only
  // tile with permanent bytes, is never chosen.
  ASSERT_EQ(schedule.allocations.size(), 10u);
  EXPECT_EQ(schedule.allocations[9],
            (AllocationRecord{AllocationKind::home(), TensorId(10), 8, kArenaEnd - 352, 352, 0, kOpenEnd}));

  ASSERT_EQ(set.inputs.size(), 1u);
  const auto& binding = set.inputs[0];
  EXPECT_EQ(binding.name, "map.input");
  EXPECT_EQ(binding.element_type, "f16");
  EXPECT_EQ(binding.shape, (std::vector<std::uint32_t>{100, 16}));
  ASSERT_EQ(binding.slices.size(), 9u);
  const auto topology = ipu_exchange::Topology::c600();
  // Slice 1 starts after shard 0's 384 bytes, and slices name physical tiles from the C600
  // topology rather than the schedule's logical tile numbers.
  EXPECT_EQ(binding.slices[1].host_offset, 384u);
  EXPECT_EQ(binding.slices[1].length, 352u);
  EXPECT_EQ(binding.slices[1].physical_tile, topology.physical(1));
  EXPECT_EQ(binding.slices[1].tile_address, kArenaEnd - 352);
  // 100 x 16 elements x 2 bytes = 3200; element 1599 is the last one.
  ASSERT_EQ(set.input_bytes.size(), 3200u);
  EXPECT_EQ(f16_at(set.input_bytes, 1599), ipu_common::f32_to_f16_bits(1599.0f));
  EXPECT_TRUE(set.weights.empty());
}

TEST(HostA16Matrix, SerialisesEachShardStripByStrip) {
  Schedule schedule = schedule_with_tiles(1);
  HostTensorSet set;
  const auto one_row = counting(32);
  // With a single row the strip order cannot be seen: the bytes simply follow the values in order.
  append_host_a16_matrix(schedule, "map.probe", one_row, 1, 32, 12, kArenaStart, kArenaEnd, set);
  ASSERT_EQ(set.input_bytes.size(), 64u);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(f16_at(set.input_bytes, i), ipu_common::f32_to_f16_bits(static_cast<float>(i)));
  }

  // Two rows: row 0 columns 0..15, row 1 columns 0..15, then columns 16..31.
  const auto two_rows = counting(64);
  const auto bytes =
      host_a16_bytes(two_rows, 32, std::vector<RowShardPlacement>{{0, 0, 2, 32, TensorId(1), 0}});
  // Position 16 holds row 1 column 0 (value 32) and position 32 holds row 0 column 16 (value 16).
  // So each 16-column strip of every row of the shard comes before the next strip.
  const std::vector<float> expected_columns{0, 1, 15, 32, 47, 16, 17, 31, 48, 63};
  const std::vector<std::size_t> positions{0, 1, 15, 16, 31, 32, 33, 47, 48, 63};
  for (std::size_t i = 0; i < positions.size(); ++i) {
    EXPECT_EQ(f16_at(bytes, positions[i]), ipu_common::f32_to_f16_bits(expected_columns[i])) << positions[i];
  }
}

TEST(HostA16Matrix, ChoosesTheTileWithFewestPermanentBytesThatHasRoom) {
  // 24 rows of 16 columns at up to 12 per shard make two shards of 384 bytes each.
  const auto data = counting(24 * 16);
  {
    // Equally loaded: tile 0 first, then tile 1, which now holds fewer bytes.
    Schedule schedule = schedule_with_tiles(2);
    HostTensorSet set;
    const auto shards = append_host_a16_matrix(schedule, "m", data, 24, 16, 12, kArenaStart, kArenaEnd, set);
    ASSERT_EQ(shards.size(), 2u);
    EXPECT_EQ(shards[0].tile, 0);
    EXPECT_EQ(shards[1].tile, 1);
  }
  {
    // Permanent bytes on tile 0 send both shards to tile 1; a bounded
    // allocation on tile 1 occupies room but is not permanent.
    Schedule schedule = schedule_with_tiles(2);
    occupy(schedule, 0, 0x60000, 1024);
    occupy(schedule, 1, kArenaEnd - 64, 64, 3);
    HostTensorSet set;
    const auto shards = append_host_a16_matrix(schedule, "m", data, 24, 16, 12, kArenaStart, kArenaEnd, set);
    // Tile 1 still holds fewer permanent bytes after the first shard (384 against 1024). Each
    // shard goes just below what already fills the top of the arena: first below the 64 bytes,
    // then below 64 + 384.
    EXPECT_EQ(shards[0].tile, 1);
    EXPECT_EQ(shards[0].address, kArenaEnd - 64 - 384);
    EXPECT_EQ(shards[1].tile, 1);
    EXPECT_EQ(shards[1].address, kArenaEnd - 64 - 768);
  }
  {
    // The lighter tile is full: the shards go to the heavier one.
    Schedule schedule = schedule_with_tiles(2);
    occupy(schedule, 0, 0x60000, 1024);
    occupy(schedule, 1, kArenaStart, kArenaEnd - kArenaStart, 5);
    HostTensorSet set;
    const auto shards = append_host_a16_matrix(schedule, "m", data, 24, 16, 12, kArenaStart, kArenaEnd, set);
    // Tile 1's arena is fully taken until step 5, so tile 0 is the only one with room despite its
    // 1024 permanent bytes.
    EXPECT_EQ(shards[0].tile, 0);
    EXPECT_EQ(shards[1].tile, 0);
  }
}

TEST(HostA16Matrix, ArenasAreTriedInOrder) {
  Schedule schedule = schedule_with_tiles(1);
  HostTensorSet set;
  // In this test the third field sets the direction: false fills the 512-byte first arena from its
  // bottom, and true fills the second from its top, hence 0xA1000 - 384.
  const std::vector<SramRegion> arenas{{0x90000, 0x90200, false}, {0xA0000, 0xA1000, true}};
  const auto shards =
      append_host_a16_matrix_in_arenas(schedule, "m", counting(24 * 16), 24, 16, 12, arenas, set);
  ASSERT_EQ(shards.size(), 2u);
  EXPECT_EQ(shards[0].address, 0x90000u);  // bottom-up; 512 bytes do not hold a second shard
  EXPECT_EQ(shards[1].address, 0xA1000u - 384);
}

TEST(HostA16Matrix, RejectsIncompatibleDimensionsOrDataWithoutAllocating) {
  const SramRegion arena{kArenaStart, kArenaEnd, true};
  struct Case {
    const char* what;
    std::uint16_t rows, columns, rows_per_shard;
    std::size_t values;
    std::size_t arenas;
  };
  // Each case breaks one rule. The values must number rows x columns (4 x 16 = 64, so 63 and 65
  // fail), no dimension and no rows_per_shard may be zero, at least one arena is needed, and the
  // 8-column width fails as well.
  const std::vector<Case> cases{
      {"8 columns", 4, 8, 12, 32, 1},          {"one value too many", 4, 16, 12, 65, 1},
      {"one value missing", 4, 16, 12, 63, 1}, {"no rows", 0, 16, 12, 0, 1},
      {"no columns", 4, 0, 12, 0, 1},          {"zero rows per shard", 4, 16, 0, 64, 1},
      {"no arena", 4, 16, 12, 64, 0},
  };
  for (const auto& c : cases) {
    Schedule schedule = schedule_with_tiles(2);
    HostTensorSet set;
    EXPECT_EQ(test_support::error_text<RuntimeError>([&] {
                append_host_a16_matrix_in_arenas(schedule, "m", counting(c.values), c.rows, c.columns,
                                                 c.rows_per_shard, std::span(&arena, c.arenas), set);
              }),
              "host A16 matrix has incompatible dimensions or data")
        << c.what;
    // The checks run before any allocation, so a refused call leaves both the schedule and the set
    // untouched.
    EXPECT_TRUE(schedule.allocations.empty()) << c.what;
    EXPECT_TRUE(set.inputs.empty() && set.input_bytes.empty()) << c.what;
  }
}

TEST(HostA16Matrix, ReportsAShardNoTileCanHoldAndKeepsTheShardsBefore) {
  Schedule schedule = schedule_with_tiles(1);
  HostTensorSet set;
  // 512 bytes hold the first 12-row shard (384 bytes) but not the second.
  EXPECT_EQ(test_support::error_text<RuntimeError>([&] {
              append_host_a16_matrix(schedule, "map.probe", counting(24 * 16), 24, 16, 12, 0x90000, 0x90200,
                                     set);
            }),
            "no tile can hold 384 bytes for host matrix map.probe");
  // The first shard's allocation stays in the schedule, but nothing is pushed to the set because
  // the failure comes before the binding is built.
  ASSERT_EQ(schedule.allocations.size(), 1u);
  EXPECT_EQ(schedule.allocations[0].address, 0x90200u - 384);
  EXPECT_TRUE(set.inputs.empty());

  // With no tiles, even a 1 x 16 matrix of 32 bytes has nowhere to go.
  Schedule no_tiles = schedule_with_tiles(0);
  EXPECT_EQ(test_support::error_text<RuntimeError>([&] {
              append_host_a16_matrix(no_tiles, "x", counting(16), 1, 16, 1, 0x90000, 0x90200, set);
            }),
            "no tile can hold 32 bytes for host matrix x");
}

// The bound is the product A x B x C named in the comments: 9 x 1 x 1536 = 13824 and 2 x 3 x 800 =
// 4800.
TEST(A16ReblockStagingUpperBound, FollowsThePieceCountAndSize) {
  // p = q = 9, s = t = 12, A = 9, B = 1, C = 32 x (3 x 12 + 12) = 1536.
  EXPECT_EQ(a16_reblock_staging_upper_bound(100, 12, 12, 64, 256, 4), 13824u);
  // s = 25, t = 50, A = 2, B = 3, C = 800.
  EXPECT_EQ(a16_reblock_staging_upper_bound(100, 25, 50, 16, 16, 1), 4800u);
  // Block columns wider than the matrix: no pieces.
  EXPECT_EQ(a16_reblock_staging_upper_bound(100, 12, 12, 64, 32, 4), 0u);
}

TEST(A16ReblockStagingUpperBound, SaturatesInsteadOfWrapping) {
  // The largest 32-bit value is returned whenever the product or one piece alone does not fit; for
  // example, 4095 x 65536 x 32 = 8587837440.
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // A x B = 4095 x 65536 pieces of 32 bytes: past 32 bits.
  EXPECT_EQ(a16_reblock_staging_upper_bound(65535, 1, 65535, 16, 65520, 1), kMax);
  // One piece of 32 x 4095 x 65535 bytes: the piece size alone is past 32
  // bits (wrapped, it would read 4292870144).
  EXPECT_EQ(a16_reblock_staging_upper_bound(65535, 65535, 65535, 65520, 65520, 1), kMax);
}

}  // namespace
}  // namespace ipu_runtime::siglip
