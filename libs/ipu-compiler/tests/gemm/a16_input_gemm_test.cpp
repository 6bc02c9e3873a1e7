// The GEMM over A16 row shards and distributed A16 blocks: fragments and
// their commands, staging, the refusals, ids and lifetimes across the
// splice, and a QKV-sized product on the full card.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "appended_fixture.hpp"
#include "gemm/a16_input_commands.hpp"
#include "ipu_compiler/core/reblock_row_pair.hpp"
#include "ipu_compiler/gemm/a16_input_gemm.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"

namespace ipu_compiler {
namespace {

using gemm_detail::a16_input_command;
using gemm_detail::A16Fragment;
using gemm_detail::A16SourceKind;
using gemm_test::card_policy;
using gemm_test::config;
using gemm_test::empty_schedule;
using rowwise::RowShardPlacement;
using test_support::expect_graph_error;
using test_support::expect_memory_error;

// A row shard with a home of its own in the low ordinary element.
RowShardPlacement shard(Schedule& schedule, std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                        std::uint16_t columns, std::uint32_t address = 0x60000) {
  // Read before push_home adds the home record, which draws its tensor id the same way, so the
  // placement returned names that home.
  const TensorId tensor = schedule.allocations.next_tensor_id();
  // Two bytes per element: an 8-row, 32-column shard reserves 8 × 32 × 2 = 512 bytes. Shards share
  // the default address 0x60000, and the tests keep them apart by tile.
  gemm_test::push_home(schedule, tile, address, std::uint32_t{rows} * columns * 2);
  return RowShardPlacement{tile, row_start, rows, columns, tensor, address};
}

// Like shard, but the home holds only the columns from column_start to column_start + columns, as
// one block of a distributed A16 input, sized rows × columns × 2 bytes.
BlockPlacement a16_block(Schedule& schedule, std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                         std::uint16_t column_start, std::uint16_t columns, std::uint32_t address) {
  const TensorId tensor = schedule.allocations.next_tensor_id();
  gemm_test::push_home(schedule, tile, address, std::uint32_t{rows} * columns * 2);
  return BlockPlacement{.tensor = tensor,
                        .address = address,
                        .tile = tile,
                        .row_start = row_start,
                        .rows = rows,
                        .column_start = column_start,
                        .columns = columns};
}

// The input placement commands that write the tensor, in schedule order.
std::vector<KernelCommandPtr> placements_of(const Schedule& schedule, TensorId left) {
  // Scans only compute phases; a command counts when it writes the tensor and carries copy_rows
  // metadata, so other commands that write it are left out.
  std::vector<KernelCommandPtr> out;
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.if_compute()) {
      for (const KernelCommandPtr& command : compute->commands) {
        if (command->output == left && command->metadata.contains("copy_rows")) out.push_back(command);
      }
    }
  }
  return out;
}

// The left block whose first row and column are given, found as the output
// of its placement commands (the result does not return the left blocks).
TensorId left_tensor(const Schedule& schedule, std::uint16_t row_start, std::uint16_t column_start) {
  // Metadata values are strings, so the coordinates are compared as std::to_string text. The first
  // match in schedule order wins, and TensorId(0) comes back when no placement carries them. m.at
  // throws if a copy_rows command lacks row_start or column_start.
  for (const Phase& phase : schedule.phases) {
    if (const auto* compute = phase.if_compute()) {
      for (const KernelCommandPtr& command : compute->commands) {
        const auto& m = command->metadata;
        if (m.contains("copy_rows") && m.at("row_start") == std::to_string(row_start) &&
            m.at("column_start") == std::to_string(column_start)) {
          return command->output;
        }
      }
    }
  }
  return TensorId(0);
}

TEST(A16InputGemm, TwoShardsFillOneLeftBlockWithTwoPartialReblocks) {
  Schedule schedule = empty_schedule(4);
  const std::vector<RowShardPlacement> shards = {shard(schedule, 0, 0, 8, 32), shard(schedule, 1, 8, 16, 32)};
  append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, shards,
                                                            config(24, 32, 32, 32, 16, 12, 4), card_policy());
  // With 24 rows in row blocks of 12 and an inner dimension of 32 in blocks of 16, the left block
  // at rows 0..12, column 16 takes rows 0..8 from shard 0 and rows 8..12 from shard 1, hence two
  // partial reblocks.
  const auto first = placements_of(schedule, left_tensor(schedule, 0, 16));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->key->kernel, "reblock_f16_a16_to_a16");
  // The first word pairs shard 0's 8 source rows with the block's 12 rows as 8 + 12 × 1024. The
  // second is destination row 0 times 1024, and the third holds the 16 columns shifted left 12
  // bits over the 8 copied rows.
  EXPECT_EQ(first[0]->arguments, (std::vector<std::uint32_t>{8 + 12 * 1024, 0, (16u << 12) | 8}));
  EXPECT_EQ(first[0]->key->values, (std::vector<std::uint64_t>{8, 12, 8}));
  // Shard 1 holds 16 rows and supplies the remaining 4, written from destination row 8, so the
  // second word is 8 × 1024.
  EXPECT_EQ(first[1]->arguments, (std::vector<std::uint32_t>{16 + 12 * 1024, 8 * 1024, (16u << 12) | 4}));
  EXPECT_EQ(first[1]->key->family, "row-sharded A16 GEMM input placement");
  EXPECT_EQ(first[1]->key->alignment, 8u);
  // row_start and column_start name the left block, not the fragment, which is how left_tensor
  // finds both fragments of one block.
  EXPECT_EQ(first[1]->metadata, (std::map<std::string, std::string>{{"label", "place row-sharded GEMM input"},
                                                                    {"row_start", "0"},
                                                                    {"column_start", "16"},
                                                                    {"copy_rows", "4"}}));
  // The second row block lies inside shard 1: one partial reblock from its row 4.
  const auto second = placements_of(schedule, left_tensor(schedule, 12, 0));
  ASSERT_EQ(second.size(), 1u);
  // 16 + 12 × 1024 again pairs shard 1's 16 rows with the block's 12; all 12 rows are copied from
  // destination row 0.
  EXPECT_EQ(second[0]->arguments, (std::vector<std::uint32_t>{16 + 12 * 1024, 0, (16u << 12) | 12}));
  // The appended schedule must pass allocation validation and lower for the c600 topology without
  // throwing.
  EXPECT_NO_THROW(validate_allocations(schedule));
  EXPECT_NO_THROW(lower_tile_programs_for_codegen(schedule, ipu_exchange::Topology::c600()));
}

TEST(A16InputGemm, BlockFragmentsComeInAscendingOffsetAndAWholeBlockIsCopied) {
  Schedule schedule = empty_schedule(4);
  // The blocks come out of order: rows 6..12 on tile 2 before rows 0..6 on tile 0, both in columns
  // 0..16, plus a full 12-row block of columns 16..32 on tile 3. All share address 0x60000 on
  // different tiles.
  const std::vector<BlockPlacement> blocks = {a16_block(schedule, 2, 6, 6, 0, 16, 0x60000),
                                              a16_block(schedule, 3, 0, 12, 16, 16, 0x60000),
                                              a16_block(schedule, 0, 0, 6, 0, 16, 0x60000)};
  append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
      schedule, blocks, config(12, 32, 32, 32, 16, 12, 4), card_policy());
  const auto left = placements_of(schedule, left_tensor(schedule, 0, 0));
  ASSERT_EQ(left.size(), 2u);
  // Fragments come sorted by destination: the tile 0 block fills from row 0, the tile 2 block from
  // row 6, giving 6 × 1024 in the second word.
  EXPECT_EQ(left[0]->arguments[1], 0u);
  EXPECT_EQ(left[1]->arguments[1], 6u * 1024);
  // Distributed blocks add a fourth key value, 16, matching their column count; the row-shard keys
  // above have three.
  EXPECT_EQ(left[1]->key->values, (std::vector<std::uint64_t>{6, 12, 6, 16}));
  EXPECT_EQ(left[1]->key->family, "distributed A16 GEMM input placement");
  EXPECT_EQ(left[1]->metadata.at("label"), "place distributed GEMM input");
  const auto whole = placements_of(schedule, left_tensor(schedule, 0, 16));
  ASSERT_EQ(whole.size(), 1u);
  // Block (0, 16) matches the tile 3 block exactly, so it is a plain copy rather than a reblock.
  EXPECT_EQ(whole[0]->key->kernel, "copy_u64");
  // 12 × 16 × 2 = 384 bytes is 48 eight-byte words, the first argument.
  EXPECT_EQ(whole[0]->arguments, (std::vector<std::uint32_t>{48, 8, 0}));  // 384 bytes
  EXPECT_EQ(whole[0]->key->values, (std::vector<std::uint64_t>{12, 12, 12, 16}));
  EXPECT_NO_THROW(validate_allocations(schedule));
  EXPECT_NO_THROW(lower_tile_programs_for_codegen(schedule, ipu_exchange::Topology::c600()));
}

TEST(A16InputCommands, ArgumentPackingAndReblockingLimits) {
  // A whole fragment, 1024 source rows into 1024 rows, so nothing is reblocked and the command
  // moves 1024 × 64 × 2 = 131072 bytes.
  const A16Fragment whole{.whole = true,
                          .source_rows = 1024,
                          .rows = 1024,
                          .columns = 64,
                          .destination = 0,
                          .copy_rows = 1024,
                          .bytes = 1024 * 64 * 2};
  // The first argument, 16384, is those bytes in eight-byte words: 131072 / 8.
  EXPECT_EQ(a16_input_command(whole, GemmDataType::F16, 0, A16SourceKind::RowShards).arguments,
            (std::vector<std::uint32_t>{16384, 2730, 4}));
  const auto quantised = a16_input_command(whole, GemmDataType::F8F143, -3, A16SourceKind::RowShards);
  EXPECT_EQ(quantised.key.kernel, "quantize_a16_to_a32_f143");
  // The scale -3 appears as its two's-complement low byte 0xFD, after the 1024 rows and 64
  // columns.
  EXPECT_EQ(quantised.arguments, (std::vector<std::uint32_t>{1024, 64, 0xFD}));
  EXPECT_EQ(quantised.key.alignment, 16u);
  EXPECT_EQ(quantised.key.family, "row-sharded A16 to native FP8 GEMM input placement");

  // A partial fragment: 14 source rows into a 13-row block, 12 rows copied from destination row 1.
  // With distributed blocks it takes the reblocking quantiser.
  A16Fragment partial{
      .source_rows = 14, .rows = 13, .columns = 64, .destination = 1, .copy_rows = 12, .bytes = 0};
  const auto native = a16_input_command(partial, GemmDataType::F8F143, -3, A16SourceKind::Blocks);
  EXPECT_EQ(native.key.kernel, "quantize_reblock_a16_to_a32_f143");
  // As in the F16 reblock, 14 + 13 × 1024 pairs source and block rows, and 1024 is destination row
  // 1 × 1024. The third word packs 64 columns shifted by 11, a field at bit 10 and the 12 copied
  // rows.
  EXPECT_EQ(native.arguments,
            (std::vector<std::uint32_t>{14 + 13 * 1024, 1024, (64u << 11) | (0x3Du << 10) | 12}));
  EXPECT_EQ(native.key.family, "distributed A16 to native FP8 GEMM input placement");

  // 48 columns: native FP8 needs whole 32-column panels, FP16 16-column ones.
  partial.columns = 48;
  expect_graph_error([&] { a16_input_command(partial, GemmDataType::F8F143, 0, A16SourceKind::RowShards); },
                     "invalid graph: A16 reblocking requires columns divisible by 32");
  // For F16, 48 columns are three 16-column panels, so the same fragment passes.
  EXPECT_NO_THROW(a16_input_command(partial, GemmDataType::F16, 0, A16SourceKind::RowShards));
  // A 1024-row source reaches the row limit, which FP16 does not escape.
  partial.source_rows = 1024;
  expect_graph_error([&] { a16_input_command(partial, GemmDataType::F16, 0, A16SourceKind::RowShards); },
                     "invalid graph: row reblocking supports per-shard dimensions and offsets below 1024");
  // The packing is a + b × 1024 for values 0..1023, so 1023, 1023 is its largest pair: 1048575.
  EXPECT_EQ(pack_reblock_row_pair(1023, 1023), 1023u + 1023u * 1024);
}

TEST(A16InputGemm, RefusesUncoveredRowsTooTallPartialShardsAndBadRequests) {
  // 64 rows in a single 64-row block on 2 tiles, with the inner dimension of 32 split into
  // 16-column blocks.
  const BlockedGemmConfig one_block = config(64, 32, 32, 32, 16, 64, 2);
  {
    Schedule schedule = empty_schedule(2);
    // The only shard covers rows 0..60, leaving rows 60..64 of the single row block without a
    // source.
    const std::vector<RowShardPlacement> shards = {shard(schedule, 0, 0, 60, 32)};
    expect_graph_error(
        [&] {
          append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, shards, one_block,
                                                                    card_policy());
        },
        "invalid graph: GEMM row block 0..64 has only 60 A16 source rows");
  }
  {
    Schedule schedule = empty_schedule(2);
    // Column block 0 stops at row 60 while column block 1 is complete, so only block (0, 0) is
    // refused.
    const std::vector<BlockPlacement> blocks = {a16_block(schedule, 0, 0, 60, 0, 16, 0x60000),
                                                a16_block(schedule, 1, 0, 64, 16, 16, 0x60000)};
    expect_graph_error(
        [&] {
          append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, blocks, one_block,
                                                                     card_policy());
        },
        "invalid graph: GEMM input block (0, 0) has only 60 source rows");
  }
  {  // A 1024-row shard cannot feed part of a left block.
    Schedule schedule = empty_schedule(2);
    // The 64-row block is only part of a 1024-row shard, so reblocking it runs into the 1024
    // limit.
    const std::vector<RowShardPlacement> shards = {shard(schedule, 0, 0, 1024, 16)};
    const BlockedGemmConfig narrow = config(64, 16, 32, 32, 16, 64, 2);
    expect_graph_error(
        [&] {
          append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, shards, narrow, card_policy());
        },
        "invalid graph: row reblocking supports per-shard dimensions and offsets below 1024");
  }
  Schedule schedule = empty_schedule(2);
  // 48 shard columns against an inner dimension of 32.
  const std::vector<RowShardPlacement> shards = {shard(schedule, 0, 0, 64, 48)};
  expect_graph_error(
      [&] {
        append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, shards, one_block, card_policy());
      },
      "invalid graph: A16 input columns do not all match 32");
  BlockedGemmConfig wide = one_block;
  // The shards still have 48 columns, yet the data-type refusal is the one reported. On the block
  // path it is reported even with no blocks at all.
  wide.data_type = GemmDataType::F32;
  expect_graph_error(
      [&] {
        append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, shards, wide, card_policy());
      },
      "invalid graph: A16 composition requires an FP16 GEMM");
  expect_graph_error(
      [&] { append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(schedule, {}, wide, card_policy()); },
      "invalid graph: A16 block composition requires an FP16 GEMM");
  // A default-constructed MemoryPolicy is refused with a memory error, not a graph error.
  expect_memory_error(
      [&] {
        append_blocked_gemm_f16_with_a16_input_with_memory_policy(schedule, shards, one_block,
                                                                  MemoryPolicy{});
      },
      "SRAM allocation failed: invalid tile-memory policy");
}

TEST(A16InputGemm, TwoSixteenKibFragmentsFillOneTilesStagingWindowExactly) {
  // Left block rows 128..192 of 64 columns takes 32 rows from each of two
  // 160-row shards: each fragment spans (3 x 160 + 32) x 32 = 0x4000 bytes.
  Schedule schedule = empty_schedule(8);
  const std::vector<RowShardPlacement> shards = {shard(schedule, 6, 0, 160, 64),
                                                 shard(schedule, 7, 160, 160, 64)};
  append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      schedule, shards, config(320, 64, 32, 32, 64, 64, 8), card_policy());
  const auto commands = placements_of(schedule, left_tensor(schedule, 128, 0));
  ASSERT_EQ(commands.size(), 2u);
  // The placement runs on neither shard's tile, so both fragments must travel by exchange into
  // staging.
  ASSERT_NE(commands[0]->tile, 6);
  ASSERT_NE(commands[0]->tile, 7);
  std::vector<std::uint32_t> staging;
  // Only exchange transfers of the placement commands' first inputs, the two fragments, are
  // checked; each must be 0x4000 bytes.
  for (const Phase& phase : schedule.phases) {
    if (const auto* exchange = phase.if_exchange()) {
      for (const Transfer& t : exchange->transfers) {
        if (t.tensor == commands[0]->inputs[0] || t.tensor == commands[1]->inputs[0]) {
          EXPECT_EQ(t.bytes, 0x4000u);
          staging.push_back(*t.staging);
        }
      }
    }
  }
  // 0x50000 + 0x4000 = 0x54000, and 0x54000 + 0x4000 = 0x58000, so the two fragments sit back to
  // back and use all 32 KiB.
  EXPECT_EQ(staging, (std::vector<std::uint32_t>{0x50000, 0x54000}));
  EXPECT_NO_THROW(validate_allocations(schedule));
}

TEST(A16InputGemm, FragmentIdsFollowThePlanAndLifetimesFollowTheWaves) {
  // The parent has two exchange phases, so the GEMM's phases start at index 2.
  Schedule schedule = empty_schedule(4, 2);
  const std::vector<RowShardPlacement> shards = {shard(schedule, 0, 0, 8, 32), shard(schedule, 1, 8, 16, 32)};
  // Records pushed so far belong to the parent: the two shard homes.
  const std::size_t parent_records = schedule.allocations.size();
  const auto result = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
      schedule, shards, config(24, 32, 32, 32, 16, 12, 4), card_policy());
  // Fragment aliases come first, right after the parent's records.
  std::uint64_t largest_gemm_id = 0;
  std::vector<const AllocationRecord*> fragments;
  for (std::size_t i = parent_records; i < schedule.allocations.size(); ++i) {
    const AllocationRecord& record = schedule.allocations[i];
    // A fragment is a home alias of one of the shards. Every other appended record is GEMM data,
    // whose largest id is tracked.
    const bool fragment = record.kind.is_home_alias() && (record.kind.source() == shards[0].tensor ||
                                                          record.kind.source() == shards[1].tensor);
    if (fragment) {
      fragments.push_back(&record);
    } else {
      largest_gemm_id = std::max(largest_gemm_id, record.tensor.value);
    }
  }
  // Row block 0..12 takes a fragment from each shard in both inner column blocks (4), and row
  // block 12..24 only from shard 1 (2): 6 in all.
  ASSERT_EQ(fragments.size(), 6u);
  for (std::size_t f = 0; f < fragments.size(); ++f) {
    // Fragment ids are consecutive, starting one past the largest GEMM id.
    EXPECT_EQ(fragments[f]->tensor.value, largest_gemm_id + 1 + f);
    // live_until is two past live_from, and live_from is always an exchange phase.
    EXPECT_EQ(fragments[f]->live_until, fragments[f]->live_from + 2);
    EXPECT_TRUE(schedule.phases[fragments[f]->live_from].is_exchange());
  }
  // Phase 2 is the first phase after the parent's two.
  EXPECT_EQ(fragments[0]->live_from, 2u);
  // Left homes become live at the first wave's compute phase and end with the GEMM.
  const TensorId left = left_tensor(schedule, 0, 0);
  for (const AllocationRecord& record : schedule.allocations) {
    if (record.tensor != left || !record.kind.is_home()) continue;
    // Phase 3 is the compute phase right after the first fragment exchange at phase 2.
    EXPECT_EQ(record.live_from, 3u);
    EXPECT_EQ(record.live_until, schedule.phases.size());
  }
  EXPECT_EQ(result.right_blocks.size(), 2u);
  EXPECT_EQ(result.output_blocks.size(), 2u);
  // Output ids come after the shard homes, so the GEMM's records are numbered past the parent's.
  EXPECT_GT(result.output_blocks[0].tensor.value, shards[1].tensor.value);
}

TEST(A16InputGemmOnCard, QkvProjectionOverFourteenRowShardsValidatesAndLowers) {
  for (const GemmDataType type : {GemmDataType::F16, GemmDataType::F16F8Weights}) {
    Schedule schedule = empty_schedule(1472);
    std::vector<RowShardPlacement> shards;
    // Rows advance by 14 and tiles by 27: 53 shards on tiles 0, 27, ..., 1404, the last holding
    // 729 − 728 = 1 row.
    for (std::uint16_t row = 0, tile = 0; row < 729; row += 14, tile += 27) {
      shards.push_back(shard(schedule, tile, row, static_cast<std::uint16_t>(std::min(14, 729 - row)), 1152));
    }
    const auto result = append_blocked_gemm_f16_with_a16_input_with_memory_policy(
        schedule, shards, config(729, 1152, 3456, 64, 64, 13, 1472, type), card_policy());
    // ceil(729 / 13) = 57 row blocks times 3456 / 64 = 54 column blocks.
    EXPECT_EQ(result.output_blocks.size(), 57u * 54u);
    EXPECT_NO_THROW(validate_allocations(schedule)) << type;
    EXPECT_NO_THROW(lower_tile_programs_for_codegen(schedule, ipu_exchange::Topology::c600())) << type;
  }
}

}  // namespace
}  // namespace ipu_compiler
