/*
 * Each test checks append_add_f16_row_shards_in_place, which pairs every destination row shard
 * with the source shard that has the same row_start and rows. Sources on another tile are staged
 * into the exchange window, and sources on the destination's own tile are read where they are.
 * After an appended exchange phase comes one compute phase, with one add_f16 command per
 * destination that writes back into the destination tensor. The tests check the staged transfers,
 * the kernel arguments (words, words per worker, words left over), and that every refused request
 * leaves the schedule unchanged.
 */
#include "ipu_compiler/rowwise/residual_add.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "fixture.hpp"

namespace ipu_compiler::rowwise {
namespace {

using testing::expect_compile_error;
using testing::schedule_with_tiles;

// Every shard sits at 0x90000, so the tests tell shards apart by tile and by the tensor id the
// caller passes.
RowShardPlacement shard(std::uint16_t tile, std::uint16_t row_start, std::uint16_t rows,
                        std::uint16_t columns, std::uint64_t tensor) {
  return RowShardPlacement{tile, row_start, rows, columns, TensorId(tensor), 0x90000};
}

TEST(RowShardedAdd, RemoteSourceIsStagedAndAddedInPlace) {
  Schedule schedule = schedule_with_tiles(4);
  // A phase is already present, so the appended exchange lands at index 1 and the compute phase at
  // index 2.
  schedule.phases.emplace_back(Phase::Exchange{});
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 14, 1152, 1), shard(1, 14, 14, 1152, 2)};
  const std::vector<RowShardPlacement> source = {shard(3, 0, 14, 1152, 3), shard(1, 14, 14, 1152, 4)};

  EXPECT_EQ(append_add_f16_row_shards_in_place(schedule, destination, source), destination);
  // The add writes in place and the staged copy gets no record, so no allocation is made.
  EXPECT_TRUE(schedule.allocations.empty());
  ASSERT_EQ(schedule.phases.size(), 3u);
  // Only the source on another tile moves: 14 x 1152 x 2 = 32256 bytes.
  EXPECT_EQ(schedule.phases[1].exchange().transfers,
            (std::vector<Transfer>{{0x50000, TensorId(3), 32256, 3, 0}}));
  const Phase::Compute& compute = schedule.phases[2].compute();
  // operation equals this compute phase's index in the schedule, which is 2 here.
  EXPECT_EQ(compute.operation, 2u);
  ASSERT_EQ(compute.commands.size(), 2u);
  const KernelCommand& first = *compute.commands[0];
  EXPECT_EQ(first.inputs, (std::vector<TensorId>{TensorId(1), TensorId(3)}));
  EXPECT_EQ(first.output, TensorId(1));
  EXPECT_EQ(first.tile, 0);
  // 32256 bytes / 4 = 8064 words; 8064 / 6 workers = 1344 each with 0 left over.
  EXPECT_EQ(first.arguments, (std::vector<std::uint32_t>{8064, 1344, 0}));
  EXPECT_EQ(*first.key, (SpecializationKey{.values = {14, 1152},
                                           .kernel = "add_f16",
                                           .family = "row-sharded-residual",
                                           .abi = std::nullopt,
                                           .alignment = 4,
                                           .worker_count = 6}));
  EXPECT_EQ(
      first.metadata,
      (std::map<std::string, std::string>{
          {"label", "row-sharded residual add"}, {"row_start", "0"}, {"rows", "14"}, {"columns", "1152"}}));
  const KernelCommand& second = *compute.commands[1];
  EXPECT_EQ(second.inputs, (std::vector<TensorId>{TensorId(2), TensorId(4)}));
  EXPECT_EQ(second.tile, 1);
  EXPECT_EQ(second.metadata.at("row_start"), "14");
  // The two commands share one key because both shards are 14 x 1152.
  EXPECT_EQ(second.key, first.key);  // one shared key per shape
}

TEST(RowShardedAdd, TwoRemoteSourcesForOneTileAreStagedOneAfterTheOther) {
  Schedule schedule = schedule_with_tiles(4);
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 3, 16, 1), shard(0, 3, 4, 16, 2)};
  const std::vector<RowShardPlacement> source = {shard(1, 0, 3, 16, 3), shard(2, 3, 4, 16, 4)};

  append_add_f16_row_shards_in_place(schedule, destination, source);
  // 3 x 16 x 2 = 96 bytes, then the next source at the following 32-byte boundary.
  EXPECT_EQ(schedule.phases[0].exchange().transfers,
            (std::vector<Transfer>{{0x50000, TensorId(3), 96, 1, 0}, {0x50060, TensorId(4), 128, 2, 0}}));

  // Together they must still fit the window.
  Schedule full = schedule_with_tiles(4);
  // Each source is 8 x 1152 x 2 = 18432 bytes, and both go to tile 0. Staged back to back they
  // need 36864 bytes, the same as one remote 16-row shard, which the window refuses.
  const std::vector<RowShardPlacement> big_destination = {shard(0, 0, 8, 1152, 1), shard(0, 8, 8, 1152, 2)};
  const std::vector<RowShardPlacement> big_source = {shard(1, 0, 8, 1152, 3), shard(2, 8, 8, 1152, 4)};
  expect_compile_error([&] { append_add_f16_row_shards_in_place(full, big_destination, big_source); },
                       CompileError::Kind::Graph,
                       "invalid graph: row-sharded add source exceeds the exchange window");
}

TEST(RowShardedAdd, SourcesOnTheSameTilesMoveNothing) {
  Schedule schedule = schedule_with_tiles(2);
  // 16 x 1152 exceeds the exchange window, which only matters for remote sources.
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 16, 1152, 1), shard(1, 16, 3, 1152, 2)};
  const std::vector<RowShardPlacement> source = {shard(0, 0, 16, 1152, 3), shard(1, 16, 3, 1152, 4)};
  append_add_f16_row_shards_in_place(schedule, destination, source);
  ASSERT_EQ(schedule.phases.size(), 2u);
  EXPECT_TRUE(schedule.phases[0].exchange().transfers.empty());
  // 3 x 1152 x 2 = 6912 bytes: 1728 words, 288 per worker, none left over.
  EXPECT_EQ(schedule.phases[1].compute().commands[1]->arguments, (std::vector<std::uint32_t>{1728, 288, 0}));
  // Tile 0's 16 x 1152 x 2 = 36864 bytes make 9216 words, 1536 per worker. It is never staged, so
  // its size is not held to the window.
  EXPECT_EQ(schedule.phases[1].compute().commands[0]->arguments, (std::vector<std::uint32_t>{9216, 1536, 0}));
}

TEST(RowShardedAdd, PairsByRowStartAndRowsInAnyOrder) {
  Schedule schedule = schedule_with_tiles(4);
  const std::vector<RowShardPlacement> destination = {shard(0, 0, 3, 16, 1), shard(1, 3, 3, 16, 2),
                                                      shard(2, 6, 1, 16, 3)};
  // Sources come in a different order from the destinations and are matched by row range: rows
  // 6..7 come from tile 3 to tile 2, rows 0..3 from tile 3 to tile 0, and rows 3..6 from tile 2 to
  // tile 1.
  const std::vector<RowShardPlacement> source = {shard(3, 6, 1, 16, 6), shard(3, 0, 3, 16, 4),
                                                 shard(2, 3, 3, 16, 5)};
  append_add_f16_row_shards_in_place(schedule, destination, source);
  const auto& commands = schedule.phases[1].compute().commands;
  std::vector<TensorId> paired;
  for (const auto& command : commands) paired.push_back(command->inputs[1]);
  EXPECT_EQ(paired, (std::vector<TensorId>{TensorId(4), TensorId(5), TensorId(6)}));
  // 3 x 16 x 2 = 96 bytes = 24 words; 1 row = 8 words = 1 per worker and 2 over.
  EXPECT_EQ(commands[2]->arguments, (std::vector<std::uint32_t>{8, 1, 2}));
  // All three sources are on a tile other than their destination's, so each is staged.
  EXPECT_EQ(schedule.phases[0].exchange().transfers.size(), 3u);
}

TEST(RowShardedAdd, RejectsMismatchedRequestsAndLeavesTheScheduleUnchanged) {
  struct Case {
    const char* name;
    std::vector<RowShardPlacement> destination, source;
    std::string message;
  };
  const std::string matching = "invalid graph: row-sharded add requires matching non-empty inputs";
  const std::string missing = "invalid graph: row-sharded add source is missing";
  const std::string columns = "invalid graph: row-sharded add inputs have incompatible columns";
  const std::string window = "invalid graph: row-sharded add source exceeds the exchange window";
  const std::vector<Case> cases = {
      {"empty", {}, {}, matching},
      {"shorter source", {shard(0, 0, 2, 16, 1), shard(1, 2, 2, 16, 2)}, {shard(0, 0, 2, 16, 3)}, matching},
      {"other row start", {shard(0, 0, 2, 16, 1)}, {shard(0, 2, 2, 16, 3)}, missing},
      {"other rows", {shard(0, 0, 2, 16, 1)}, {shard(0, 0, 3, 16, 3)}, missing},
      {"other columns", {shard(0, 0, 2, 16, 1)}, {shard(0, 0, 2, 32, 3)}, columns},
      {"odd columns", {shard(0, 0, 2, 17, 1)}, {shard(0, 0, 2, 17, 3)}, columns},
      {"remote 16 x 1152",
       {shard(0, 0, 14, 1152, 1), shard(1, 14, 16, 1152, 2)},
       {shard(0, 0, 14, 1152, 3), shard(2, 14, 16, 1152, 4)},
       window},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule schedule = schedule_with_tiles(4);
    expect_compile_error([&] { append_add_f16_row_shards_in_place(schedule, c.destination, c.source); },
                         CompileError::Kind::Graph, c.message);
    // Each refusal comes before any phase is appended.
    EXPECT_TRUE(schedule.phases.empty());
  }
}

}  // namespace
}  // namespace ipu_compiler::rowwise
