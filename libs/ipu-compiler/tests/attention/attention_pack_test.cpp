// Pack phases: aliases over a head's column panels, transfers through the
// exchange window in passes, and one pack kernel per block/shard overlap.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "attention_fixture.hpp"
#include "ipu_compiler/attention/attention_pack.hpp"
#include "row_shard_fixture.hpp"

namespace ipu_compiler::attention {
namespace {

using test::RowShardPlacement;

// Sets only the six fields passed in. Batch defaults to 0, and every other field keeps its default
// value.
AttentionTaskPlacement task_of(std::uint64_t query, std::uint16_t head, std::uint16_t start,
                               std::uint16_t rows, std::uint16_t tile, std::uint16_t batch = 0) {
  AttentionTaskPlacement task;
  task.query = TensorId{query};
  task.batch = batch;
  task.head = head;
  task.query_row_start = start;
  task.query_rows = rows;
  task.tile = tile;
  return task;
}

// The default head dimension of 72 is used by most tests. For head 0 that gives up16(72) = 80
// alias columns, so a shard row is 160 bytes.
FlashAttentionPlan plan_of(std::vector<AttentionTaskPlacement> tasks, std::uint16_t head_dimension = 72) {
  FlashAttentionPlan plan;
  plan.tasks = std::move(tasks);
  plan.head_dimension = head_dimension;
  return plan;
}

// All shards share the same fourth field and, unless given, the base address 0x60000 that the
// alias addresses below are offset from.
RowShardPlacement shard_of(std::uint16_t tile, std::uint16_t start, std::uint16_t rows, std::uint64_t tensor,
                           std::uint32_t address = 0x60000) {
  return RowShardPlacement{tile, start, rows, 1152, TensorId{tensor}, address};
}

// Aliases take tensor ids from `next`, starting at 100. The pack advances it once per alias it
// creates.
struct Packed {
  Schedule parent;
  TensorId next{100};
};

// Each test starts from the same 16-tile parent. Its two existing phases put the first pack
// exchange at index 2 and its compute at index 3.
Packed pack(const std::vector<RowShardPlacement>& shards, const FlashAttentionPlan& plan,
            PackKind kind = PackKind::Query) {
  Packed out{test::parent_of(16)};
  append_attention_pack_phase(out.parent, out.next, shards, plan, kind);
  return out;
}

// Uses `at` for the phase and the command, so a wrong index throws instead of reading past the
// end.
const KernelCommand& command(const Packed& packed, std::size_t phase, std::size_t i) {
  return *packed.parent.phases.at(phase).compute().commands.at(i);
}

TEST(AttentionPack, HeadThreeOfDimension72StartsInPanel13AtColumn8) {
  // Head 3 owns columns 216..288: panel 13, column 8 within it; the alias
  // covers up16(72 + 8) = 80 columns of the 16-row shard.
  const auto packed = pack({shard_of(10, 0, 16, 7)}, plan_of({task_of(50, 3, 0, 16, 2)}));
  // Two parent phases, plus one exchange and one compute phase for the single pass.
  ASSERT_EQ(packed.parent.phases.size(), 4u);
  const AllocationRecord& alias = packed.parent.allocations.records().back();
  EXPECT_EQ(alias.kind, AllocationKind::home_alias(TensorId{7}));
  EXPECT_EQ(alias.tensor, TensorId{100});
  EXPECT_EQ(alias.tile, 10);
  // Column 216 / 16 = panel 13, remainder 8. A panel of 16 columns over 16 rows at 2 bytes per
  // value is 512 bytes, so the offset is 13 * 512.
  EXPECT_EQ(alias.address, 0x60000u + 13 * 16 * 32);
  // 80 columns * 2 bytes = 160 bytes per row, * 16 rows = 2560. This matches the transfer's byte
  // count below.
  EXPECT_EQ(alias.bytes, 160u * 16);
  // The alias spans phases 2 to 4: the pass's exchange and its compute phase.
  EXPECT_EQ(alias.live_from, 2u);
  EXPECT_EQ(alias.live_until, 4u);
  EXPECT_EQ(packed.next, TensorId{101});
  // Fields in order: staging 0x50000, the alias, 2560 bytes, source tile 10, destination tile 2
  // (the task's tile).
  EXPECT_EQ(packed.parent.phases[2].exchange().transfers,
            (std::vector<Transfer>{{0x50000, TensorId{100}, 2560, 10, 2}}));

  const KernelCommand& pack_command = command(packed, 3, 0);
  EXPECT_EQ(pack_command.key->kernel, "attention_pack_query_f16");
  EXPECT_EQ(pack_command.key->family, "head-3-rows-0..16");
  EXPECT_EQ(pack_command.key->values, (std::vector<std::uint64_t>{16, 0, 16, 16, 72}));
  EXPECT_FALSE(pack_command.key->abi.has_value());
  EXPECT_EQ(pack_command.key->alignment, 8u);
  EXPECT_EQ(pack_command.key->worker_count, 6u);
  // Traced here and in the next test: 16 shard rows, column 8 within the panel, destination row 0
  // * 1024 + shard row offset 0, 16 rows copied, and 16 task rows.
  EXPECT_EQ(pack_command.arguments, (std::vector<std::uint32_t>{16, 8, 0, 16, 16}));
  EXPECT_EQ(pack_command.inputs, (std::vector<TensorId>{TensorId{100}, TensorId{100}}));
  // The pack writes into the task's own query tensor (50), on the task's tile.
  EXPECT_EQ(pack_command.output, TensorId{50});
  EXPECT_EQ(pack_command.tile, 2);
  EXPECT_EQ(pack_command.metadata,
            (std::map<std::string, std::string>{
                {"row_start", "0"}, {"rows", "16"}, {"destination_row_start", "0"}, {"head", "3"}}));
  // The compute phase's operation number equals its index in the phase list.
  EXPECT_EQ(packed.parent.phases[3].compute().operation, 3u);
}

TEST(AttentionPack, TwoHalfShardsGiveTwoKernelsAndALocalShardNoTransfer) {
  // R = 24. Task 51 holds rows 8..24 of sequence 1 (global 32..48): its first
  // half comes from shard 7 on its own tile, read in place, the second from
  // shard 8 on tile 9.
  FlashAttentionPlan plan = plan_of({task_of(50, 0, 0, 8, 4), task_of(51, 0, 8, 16, 4, 1)});
  // Shard 6 holds rows 0..24 and shard 7 rows 24..40, both on tile 4 with the tasks. Shard 8 holds
  // rows 40..48 on tile 9.
  const auto packed = pack({shard_of(4, 0, 24, 6), shard_of(4, 24, 16, 7), shard_of(9, 40, 8, 8)}, plan);
  const Phase::Compute& compute = packed.parent.phases[3].compute();
  // One command for task 50, and two for task 51, one per shard it overlaps.
  ASSERT_EQ(compute.commands.size(), 3u);
  // Global row 32 is 8 rows into shard 7 (which starts at 24), so the row word is destination 0 *
  // 1024 + 8.
  EXPECT_EQ(compute.commands[1]->arguments, (std::vector<std::uint32_t>{16, 0, 0 * 1024 + 8, 8, 16}));
  EXPECT_EQ(compute.commands[1]->key->family, "head-0-rows-32..40");
  EXPECT_EQ(compute.commands[2]->arguments, (std::vector<std::uint32_t>{8, 0, 8 * 1024 + 0, 8, 16}));
  EXPECT_EQ(compute.commands[2]->metadata.at("destination_row_start"), "8");
  EXPECT_EQ(compute.commands[2]->metadata.at("row_start"), "40");
  const auto& transfers = packed.parent.phases[2].exchange().transfers;
  // Shards 6 and 7 already sit on tile 4, so only shard 8 on tile 9 crosses the exchange.
  ASSERT_EQ(transfers.size(), 1u);
  EXPECT_EQ(transfers[0].source, 9);
  // Head 0 starts at column 0, so the alias is up16(72) = 80 columns. 80 * 2 bytes * 8 rows gives
  // 1280.
  EXPECT_EQ(transfers[0].bytes, 80u * 2 * 8);
}

TEST(AttentionPack, NoBlocksGiveOneEmptyExchangeAndOneEmptyComputePhase) {
  const auto packed = pack({shard_of(1, 0, 16, 7)}, plan_of({}), PackKind::Key);
  ASSERT_EQ(packed.parent.phases.size(), 4u);
  EXPECT_TRUE(packed.parent.phases[2].exchange().transfers.empty());
  EXPECT_TRUE(packed.parent.phases[3].compute().commands.empty());
  EXPECT_EQ(packed.parent.phases[3].compute().operation, 3u);
  // With no task, no alias is created.
  EXPECT_EQ(packed.parent.allocations.size(), 0u);
}

TEST(AttentionPack, AFullExchangeWindowMovesTransfersToALaterPass) {
  // 16000 bytes per shard: two fit tile 3's window in pass 0, the third needs
  // pass 1; a transfer to tile 1 afterwards still goes to pass 0, and a local
  // shard always does.
  FlashAttentionPlan plan = plan_of({task_of(50, 0, 0, 300, 3), task_of(51, 0, 300, 100, 1)});
  const auto packed = pack(
      {shard_of(5, 0, 100, 7), shard_of(6, 100, 100, 8), shard_of(7, 200, 100, 9), shard_of(8, 300, 100, 10)},
      plan);
  // Two parent phases plus two passes of exchange and compute.
  ASSERT_EQ(packed.parent.phases.size(), 6u);
  const auto& pass0 = packed.parent.phases[2].exchange().transfers;
  const auto& pass1 = packed.parent.phases[4].exchange().transfers;
  ASSERT_EQ(pass0.size(), 3u);
  EXPECT_EQ(pass0[0].staging, 0x50000u);
  // The second transfer to tile 3 is staged right after the first 16000 bytes. A third would not
  // fit, so tile 3's window holds at most two.
  EXPECT_EQ(pass0[1].staging, 0x50000u + 16000);
  EXPECT_EQ(pass0[2].destination, 1);
  // Staging restarts at 0x50000 for tile 1, so each destination tile fills its own window.
  EXPECT_EQ(pass0[2].staging, 0x50000u);
  ASSERT_EQ(pass1.size(), 1u);
  EXPECT_EQ(pass1[0].source, 7);
  EXPECT_EQ(pass1[0].staging, 0x50000u);
  // Pass 0 packs shards 7 and 8 into task 50 and shard 10 into task 51. Pass 1 packs the deferred
  // shard 9.
  EXPECT_EQ(packed.parent.phases[3].compute().commands.size(), 3u);
  EXPECT_EQ(packed.parent.phases[5].compute().commands.size(), 1u);
  EXPECT_EQ(packed.parent.phases[5].compute().operation, 5u);
  // The third alias lives over pass 1's two phases.
  const AllocationRecord& third = packed.parent.allocations[2];
  EXPECT_EQ(third.live_from, 4u);
  EXPECT_EQ(third.live_until, 6u);
}

TEST(AttentionPack, KeyAndValueBlocksPackFromTheirShards) {
  FlashAttentionPlan plan;
  plan.head_dimension = 64;
  AttentionKeyValuePlacement block;
  block.key = TensorId{60};
  block.value = TensorId{61};
  block.head = 1;
  block.key_rows = 20;
  block.tile = 2;
  plan.key_value_blocks = {block};
  const auto packed = pack({shard_of(2, 0, 20, 7)}, plan, PackKind::Value);
  const KernelCommand& value = command(packed, 3, 0);
  EXPECT_EQ(value.key->kernel, "attention_pack_value_f16");
  // For PackKind::Value the output is the block's value tensor, not its key tensor.
  EXPECT_EQ(value.output, TensorId{61});
  // Head 1 of dimension 64 starts at column 64, panel 4. Each panel of the 20-row shard is 20 * 16
  // * 2 = 640 bytes.
  EXPECT_EQ(packed.parent.allocations[0].address, 0x60000u + 4 * 20 * 32);
  // The block's tile 2 also holds the shard, so nothing is exchanged.
  EXPECT_TRUE(packed.parent.phases[2].exchange().transfers.empty());
}

TEST(AttentionPack, Errors) {
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> shards;
    FlashAttentionPlan plan;
    PackKind kind;
    std::string message;
  };
  // 40000 key rows in batch 2 push the key row index past what the pack accepts.
  FlashAttentionPlan keys;
  keys.head_dimension = 64;
  AttentionKeyValuePlacement block;
  block.batch = 2;
  block.key_row_start = 0;
  block.key_rows = 40000;
  keys.key_value_blocks = {block};
  // gap: shards cover rows 0..8 and 12..16, 12 of the 16 rows needed. Row offset: the task starts
  // 1500 rows into a shard, above the 10-bit limit of 1023. Shard too large: 104 rows * 160 bytes
  // = 16640. Source address: panel 13's 6656-byte offset pushes 0xFFFFFF00 past 32 bits.
  const std::vector<Case> cases = {
      {"gap",
       {shard_of(1, 0, 8, 7), shard_of(1, 12, 4, 8)},
       plan_of({task_of(50, 0, 0, 16, 2)}),
       PackKind::Query,
       "invalid graph: attention rows 0..16 have only 12 source rows"},
      {"query row overflow",
       {},
       plan_of({task_of(50, 0, 0, 40000, 2, 2)}),
       PackKind::Query,
       "invalid graph: attention query row index overflow"},
      {"key row overflow", {}, keys, PackKind::Key, "invalid graph: attention key row index overflow"},
      {"row offset",
       {shard_of(1, 0, 2000, 7)},
       plan_of({task_of(50, 0, 1500, 10, 2)}),
       PackKind::Query,
       "invalid graph: attention pack block-local row offset exceeds 10-bit ABI"},
      {"shard too large",
       {shard_of(1, 0, 104, 7)},
       plan_of({task_of(50, 0, 0, 104, 2)}),
       PackKind::Query,
       "invalid graph: attention source shard is 16640 bytes, larger than one exchange transfer"},
      {"source address",
       {shard_of(1, 0, 16, 7, 0xFFFFFF00)},
       plan_of({task_of(50, 3, 0, 16, 2)}),
       PackKind::Query,
       "SRAM allocation failed: attention source address overflow"},
  };
  for (const Case& c : cases) {
    // error_text runs the pack and returns the thrown CompileError's text. The case name labels
    // which case failed.
    EXPECT_EQ(test::error_text<CompileError>([&] { pack(c.shards, c.plan, c.kind); }), c.message) << c.name;
  }
}

}  // namespace
}  // namespace ipu_compiler::attention
