/*
 * Checks allocator_memory_profile, which turns a schedule's allocation records into one memory map
 * per logical tile of the C600 table. Each record becomes a region labelled by the weight, input
 * or output slices lying over it, by the compute command that writes or reads it, or by its kind
 * as a fallback. Direct exchange staging outside any staging allocation adds regions of its own.
 * Regions sort by address, then by live range. Tile counts or slices beyond the table are
 * rejected.
 */
#include "ipu_runtime/profile/allocator_memory_profile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipu_exchange/error.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "profile_fixture.hpp"

namespace ipu_runtime {
namespace {

using namespace profile_fixture;
using ipu_compiler::AllocationKind;
using ipu_compiler::AllocationRecord;
using ipu_compiler::TensorId;
using ipu_package::memory_profile::MemoryRegion;

// Defaults to a home allocation live from 0 with an open end, which is the shape most tests need.
AllocationRecord record(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                        AllocationKind kind = AllocationKind::home(), std::uint64_t from = 0,
                        std::uint64_t until = ipu_compiler::kOpenEnd) {
  return {.kind = kind,
          .tensor = TensorId(tensor),
          .tile = tile,
          .address = address,
          .bytes = bytes,
          .live_from = from,
          .live_until = until};
}

// Collects labels in profile order, so one check covers both the labels and their order.
std::vector<std::string> labels(const ipu_package::memory_profile::TileMemory& tile) {
  std::vector<std::string> out;
  for (const auto& region : tile.regions) out.push_back(region.label);
  return out;
}

TEST(AllocatorMemoryProfileTest, OneRecordPerLogicalTileOfTheTable) {
  ExecutableGraph graph{.schedule = schedule({}, 1472)};
  const auto profile = allocator_memory_profile(graph);
  ASSERT_EQ(profile.tiles.size(), 1472u);
  const auto topology = ipu_exchange::Topology::c600();
  for (std::uint16_t t = 0; t < 1472; ++t) {
    EXPECT_EQ(profile.tiles[t].logical_tile, t);
    EXPECT_EQ(profile.tiles[t].physical_tile, topology.physical(t));
  }
  // The base and size give the span 0x4c000..0xe8000.
  EXPECT_EQ(profile.memory_base, 0x4c000u);
  EXPECT_EQ(profile.memory_size, 0x9c000u);

  // One tile past the table fails in the topology lookup, which reports the first out-of-range
  // logical tile, 1472.
  graph.schedule.tile_count = 1473;
  try {
    allocator_memory_profile(graph);
    ADD_FAILURE() << "accepted tile 1472";
  } catch (const ipu_exchange::ExchangeError& error) {
    EXPECT_EQ(error.kind(), ipu_exchange::ExchangeError::Kind::Tile);
    EXPECT_EQ(error.value(), 1472u);
  }
}

TEST(AllocatorMemoryProfileTest, LabelsHomesByBindingsOutputsAndKind) {
  ExecutableGraph graph{
      .schedule = schedule(
          {compute(0, {{.tile = 1,
                        .kernel = "gemm_f16",
                        .metadata = {{"output_block_row", "2"}, {"output_block_column", "5"}},
                        .output = 3},
                       {.tile = 1, .kernel = "gemm_f16", .metadata = {{"label", "acc"}}, .output = 4},
                       {.tile = 1,
                        .kernel = "gemm",
                        .metadata = {{"output_block_row", "2"}, {"output_block_column", "5"}},
                        .output = 5},
                       {.tile = 0, .kernel = "relu", .output = 3}})},
          2),
      .weights = {{.name = "b", .slices = {{.length = 0x100, .physical_tile = 2, .tile_address = 0x90000}}},
                  {.name = "c", .slices = {{.length = 0x10, .physical_tile = 2, .tile_address = 0x90200}}}},
      .inputs = {{.name = "a",
                  .slices = {{.length = 0x100, .physical_tile = 2, .tile_address = 0x90080},
                             {.length = 0x100, .physical_tile = 0, .tile_address = 0x90080}}}},
  };
  // Tensor 1 at 0x90040..0x900c0 overlaps weight b (0x90000..0x90100) and input a
  // (0x90080..0x90180) on physical tile 2, which is logical tile 1 here, so it reads "a, b".
  // Tensor 2 at 0x90180..0x90200 only meets the end of a and the start of c, so it falls back to
  // "tensor 2 home".
  graph.schedule.allocations.extend({record(1, 1, 0x90040, 0x80), record(2, 1, 0x90180, 0x80),
                                     record(3, 1, 0xA0000, 0x40), record(4, 1, 0xA1000, 0x40),
                                     record(5, 1, 0xA2000, 0x40), record(3, 0, 0xA0000, 0x40),
                                     record(6, 1, 0xA3000, 0x40, AllocationKind::home_alias(TensorId(1)))});
  const auto profile = allocator_memory_profile(graph);
  // Only gemm_f16 with block metadata gets an accumulator label: the same metadata on plain gemm
  // gives "output of gemm", and a "label" entry replaces the kernel name.
  EXPECT_THAT(labels(profile.tiles[1]),
              ::testing::ElementsAre("a, b", "tensor 2 home", "GEMM accumulator block (2, 5)",
                                     "output of acc", "output of gemm", "tensor 6 alias of 1"));
  EXPECT_EQ(profile.tiles[1].regions[0], (MemoryRegion{.tensor = 1,
                                                       .kind = "home",
                                                       .label = "a, b",
                                                       .live_from = 0,
                                                       .live_until = ipu_compiler::kOpenEnd,
                                                       .address = 0x90040,
                                                       .bytes = 0x80}));
  EXPECT_EQ(profile.tiles[1].regions[5].kind, "home_alias");
  // Tensor 3 on tile 0 is named by tile 0's relu command, not by tile 1's GEMM command for the
  // same tensor.
  EXPECT_THAT(labels(profile.tiles[0]), ::testing::ElementsAre("output of relu"));
}

TEST(AllocatorMemoryProfileTest, LabelsStagingByItsReader) {
  std::vector<ipu_compiler::Phase> phases;
  // Phases 0..6 are computes and phase 7 is an exchange, so phase 8 is the first compute after
  // that exchange.
  for (std::uint64_t i = 0; i < 7; ++i) phases.push_back(compute(i));
  phases.push_back(exchange());
  phases.push_back(compute(8, {{.tile = 0, .kernel = "other", .inputs = {1}},
                               {.tile = 1, .kernel = "ln", .metadata = {{"label", "norm"}}, .inputs = {2, 9}},
                               {.tile = 1, .kernel = "late", .inputs = {9}}}));
  phases.push_back(exchange());
  phases.push_back(exchange());
  ExecutableGraph graph{.schedule = schedule(std::move(phases), 2)};
  // Tensor 9 staged at phase 7 is read on tile 1 in phase 8 by the command labelled norm. Tensor 8
  // has no reader, and tensor 9's phase 9 staging is followed only by exchanges, so both use the
  // staging form.
  graph.schedule.allocations.extend({record(9, 1, 0x90000, 64, AllocationKind::exchange_staging(7), 7, 9),
                                     record(8, 1, 0x91000, 64, AllocationKind::exchange_staging(7), 7, 9),
                                     record(9, 1, 0x92000, 64, AllocationKind::exchange_staging(9), 9, 11)});
  EXPECT_THAT(labels(allocator_memory_profile(graph).tiles[1]),
              ::testing::ElementsAre("input to norm", "tensor 8 staging for phase 7",
                                     "tensor 9 staging for phase 9"));
}

TEST(AllocatorMemoryProfileTest, DirectStagingOutsideStagingAllocationsAddsRegions) {
  // Builds a transfer between tiles 0 and 1 that stages directly at the given address.
  auto direct = [](std::uint64_t tensor, std::uint32_t address, std::uint32_t bytes) {
    auto t = transfer(tensor, bytes, 0, 1);
    t.staging = address;
    return t;
  };
  ExecutableGraph graph{
      .schedule = schedule(
          {compute(0), exchange({direct(4, 0x90000, 64), direct(4, 0x90004, 64), direct(4, 0x90004, 65),
                                 direct(5, 0x90000, 8), transfer(6, 64, 0, 1)})},
          2)};
  // The staging allocation spans 0x90000..0x90044. 0x90004 + 64 ends exactly there, but 0x90004 +
  // 65 ends one byte past. Tensor 5 is a different tensor, and tensor 6's transfer has no staging
  // address, so three regions result.
  graph.schedule.allocations.extend({record(4, 1, 0x90000, 68, AllocationKind::exchange_staging(1), 1, 2)});
  const auto regions = allocator_memory_profile(graph).tiles[1].regions;
  ASSERT_EQ(regions.size(), 3u);
  // Same address: ordered by live range (the record lives 1..2 as the transfer of 5).
  EXPECT_EQ(regions[0].tensor, 4u);
  EXPECT_EQ(regions[1], (MemoryRegion{.tensor = 5,
                                      .kind = "exchange_staging",
                                      .label = "exchange staging tensor 5",
                                      .live_from = 1,
                                      .live_until = 2,
                                      .address = 0x90000,
                                      .bytes = 8}));
  // Inside the allocation: nothing; one byte past it: a region of its own.
  EXPECT_EQ(regions[2], (MemoryRegion{.tensor = 4,
                                      .kind = "exchange_staging",
                                      .label = "exchange staging tensor 4",
                                      .live_from = 1,
                                      .live_until = 2,
                                      .address = 0x90004,
                                      .bytes = 65}));
}

TEST(AllocatorMemoryProfileTest, RegionsAtOneAddressFollowTheirLiveRanges) {
  ExecutableGraph graph{.schedule = schedule({}, 1)};
  // Tensor 3 at 0x80000 sorts first. At 0x90000 the order follows live_from, then live_until:
  // tensor 4 (2..4), tensor 2 (2..9), then tensor 1 (5..9).
  graph.schedule.allocations.extend({record(1, 0, 0x90000, 16, {}, 5, 9), record(2, 0, 0x90000, 16, {}, 2, 9),
                                     record(3, 0, 0x80000, 16, {}, 7, 8),
                                     record(4, 0, 0x90000, 16, {}, 2, 4)});
  std::vector<std::uint64_t> tensors;
  const auto profile = allocator_memory_profile(graph);
  for (const auto& region : profile.tiles[0].regions) tensors.push_back(*region.tensor);
  EXPECT_EQ(tensors, (std::vector<std::uint64_t>{3, 4, 2, 1}));
}

TEST(AllocatorMemoryProfileTest, RejectsSlicesOffTheTileTable) {
  ExecutableGraph graph{.schedule = schedule({}, 1),
                        .outputs = {{.name = "out", .slices = {{.length = 4, .physical_tile = 5000}}}}};
  EXPECT_THROW(allocator_memory_profile(graph), RuntimeError);
}

}  // namespace
}  // namespace ipu_runtime
