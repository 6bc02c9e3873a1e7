/*
 * Tests how static host plans become bytes and where those bytes are placed in data regions. A
 * write into one region must fit between its base and its end. A sparse write goes to the first
 * listed region that holds its whole range. When whole plans are written for a tile, a tile that
 * is active in no phase gets only the idle program, and runs that share one descriptor table must
 * produce the same words there. Each failure case checks the exact RuntimeError text.
 */
#include "ipu_runtime/host_plan/host_plan_bytes.hpp"

#include <gtest/gtest.h>

#include "host_plan_fixture.hpp"

namespace ipu_runtime {
namespace {

using test::c600;
using test::phase;
using test::thrown_error_text;
using test::to_tile;

// Defaults to 0x5A so that written bytes stand out from a zeroed region.
std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t value = 0x5A) {
  return std::vector<std::uint8_t>(n, value);
}

TEST(WriteRegionBytes, StaysInsideTheRegion) {
  std::vector<std::uint8_t> region(16);
  // The region covers 0x1000 to 0x1010, so 4 bytes at 0x100C end exactly at its end, and 5 bytes
  // run one byte past it.
  write_region_bytes(region, 0x1000, 0x100C, bytes_of(4));  // ends exactly at the end
  EXPECT_EQ(region[15], 0x5A);
  EXPECT_EQ(thrown_error_text<RuntimeError>([&] { write_region_bytes(region, 0x1000, 0x100C, bytes_of(5)); }),
            "static plan exceeds reserved plan region");
  EXPECT_EQ(thrown_error_text<RuntimeError>([&] { write_region_bytes(region, 0x1000, 0xFFF, bytes_of(1)); }),
            "static data address precedes its region");
  // Byte 11, just below the range that succeeded, is still zero, so neither failed call wrote
  // anything.
  EXPECT_EQ(region[11], 0);
}

// Regions 0 and 1 touch at 0x1010, and region 2 covers both of them. The range from 0x1010 to
// 0x1020 lies wholly in region 1, which comes before region 2, so region 2's byte at offset 16
// stays zero.
TEST(WriteSparseRegionBytes, WritesIntoTheFirstRegionHoldingTheWholeRange) {
  std::vector<StaticDataRegion> regions = {
      {0x1000, bytes_of(16, 0)}, {0x1010, bytes_of(16, 0)}, {0x1000, bytes_of(64, 0)}};
  write_sparse_region_bytes(regions, 0x1010, bytes_of(16, 1));
  EXPECT_EQ(regions[1].bytes, bytes_of(16, 1));
  EXPECT_EQ(regions[2].bytes[16], 0);
  // Across two adjacent regions: the third, which spans both, takes it.
  write_sparse_region_bytes(regions, 0x100C, bytes_of(8, 2));
  // Offset 12 is 0x100C minus region 2's base of 0x1000.
  EXPECT_EQ(regions[2].bytes[12], 2);
  EXPECT_EQ(regions[0].bytes[12], 0);

  // Without the spanning region, 0x100C to 0x1014 straddles regions 0 and 1, and neither holds it
  // whole.
  regions.pop_back();
  EXPECT_EQ(thrown_error_text<RuntimeError>([&] { write_sparse_region_bytes(regions, 0x100C, bytes_of(8)); }),
            "static data object is outside its packed regions");
  // A range whose end would pass 2^32 gets the same message and does not match the low regions.
  EXPECT_EQ(
      thrown_error_text<RuntimeError>([&] { write_sparse_region_bytes(regions, 0xFFFFFFFC, bytes_of(8)); }),
      "static data object is outside its packed regions");
}

TEST(LittleEndianBytes, FourBytesPerWordLowFirst) {
  EXPECT_EQ(little_endian_bytes(std::vector<std::uint32_t>{0x11223344, 0xA0B0C0D0}),
            (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11, 0xD0, 0xC0, 0xB0, 0xA0}));
}

// Both phases move data only to physical tile 2, so tile 4 is inactive in each of them. Its plan
// therefore holds only the idle program, written once at the plan start of 0x60000.
TEST(WriteStaticHostPlans, OnlyInactivePhasesWriteTheIdleProgramOnce) {
  const std::vector<StaticHostPhase> phases = {phase({to_tile(2, 0x50200, 4096, 64)}),
                                               phase({to_tile(2, 0x50200, 4096, 64)})};
  const HostPhaseSequence sequence(phases);
  const TileHostPlans plans = build_tile_host_plans(test::logical_of(4), c600(), sequence, 0x60000);
  std::vector<StaticDataRegion> regions = {{0x5FF00, bytes_of(0x400, 0xAA)}};
  write_static_host_plans(4, host_plan_view(sequence, plans), regions);

  std::vector<std::uint8_t> expected = bytes_of(0x400, 0xAA);
  const auto idle = little_endian_bytes(kIdleHostProgram);
  // The program lands 0x100 bytes into the region. Every other byte keeps its 0xAA fill.
  std::copy(idle.begin(), idle.end(), expected.begin() + (0x60000 - 0x5FF00));
  EXPECT_EQ(regions[0].bytes, expected);
}

// Tile 2 (logical 1) receives the same staged packet in two weight and two
// input phases: one program, one packet block, one table shared by two runs.
struct SharedTable : ::testing::Test {
  // Both transfers go through staging, so they copy to 0x60000 and 0x61000 after landing at
  // 0x50180.
  std::vector<StaticHostPhase> segment = {phase({to_tile(2, 0x50180, 4096, 4096, 0x60000)}),
                                          phase({to_tile(2, 0x50180, 4096, 4096, 0x61000)})};
  // Repeats the same two phases as the weight segment and as the input segment, with no output
  // phases.
  HostPhaseSequence phases{segment, segment, {}};
  TileHostPlans plans = build_tile_host_plans(1, c600(), phases, 0x70000);
  std::vector<StaticDataRegion> regions = zeroed_host_plan_regions(plans);
};

TEST_F(SharedTable, TwoRunsOfOneTableWriteTheSameWords) {
  // The run starting at phase 0 and the run starting at phase 2 point at one table, which both
  // must fill identically.
  ASSERT_EQ(plans.run_references[0].address, plans.run_references[2].address);
  write_static_host_plans(2, host_plan_view(phases, plans), regions);
  ASSERT_EQ(regions.size(), 4u);  // idle, program, packet block, table
  // Builds the expected table from the first two phases and their packet copies, since the second
  // run repeats the same phases.
  const auto table =
      host_run_descriptor_words(2, phases.slice(0, 2), std::span(plans.packet_copies).first(2));
  EXPECT_EQ(regions[3].base, plans.run_references[0].address);
  EXPECT_EQ(regions[3].bytes, little_endian_bytes(table));
}

TEST_F(SharedTable, Failures) {
  // The second run now copies to another destination: its table differs.
  std::vector<StaticHostPhase> changed = segment;
  // Only the input segment changes, so the table of the input run no longer matches the table of
  // the weight run at the shared address.
  changed[1].transfers[0].copy_destination = 0x62000;
  const HostPhaseSequence aliased(segment, changed, {});
  EXPECT_EQ(thrown_error_text<RuntimeError>(
                [&] { write_static_host_plans(2, host_plan_view(aliased, plans), regions); }),
            "aliased static host run tables have different contents");

  TileHostPlans resized = plans;
  // The plans laid out room for the old word count, so writing one more word is rejected.
  resized.packet_copies[1].words += 1;
  EXPECT_EQ(thrown_error_text<RuntimeError>(
                [&] { write_static_host_plans(2, host_plan_view(phases, resized), regions); }),
            "host packet copy size changed after layout");

  TileHostPlans missing = plans;
  // Phase 0 moves data to tile 2, yet its copy is marked absent.
  missing.packet_copies[0].present = 0;
  EXPECT_EQ(thrown_error_text<RuntimeError>(
                [&] { write_static_host_plans(2, host_plan_view(phases, missing), regions); }),
            "active host phase has no packet copy");

  std::vector<StaticDataRegion> short_regions = regions;
  // The table's region is now one byte short of the table.
  short_regions[3].bytes.pop_back();
  EXPECT_EQ(thrown_error_text<RuntimeError>(
                [&] { write_static_host_plans(2, host_plan_view(phases, plans), short_regions); }),
            "static data object is outside its packed regions");
}

}  // namespace
}  // namespace ipu_runtime
