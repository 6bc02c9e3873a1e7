// The static runtime against the graph's allocations: nothing overlapping
// goes on, an overlapping transient moves out of the static runtime and out
// of the code's memory elements (ending the attempt with a relayout), and
// an overlap that nothing can resolve fails.
#include <gtest/gtest.h>

#include "graph_fixture.hpp"
#include "ipu_common/log.hpp"
#include "ipu_exchange/topology.hpp"
#include "packager/packaging_attempt_final.hpp"
#include "packager_fixture.hpp"

namespace ipu_runtime {
namespace {

using packager_test::error_text;
using packager_test::GraphBuilder;

constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;

// Covers every C600 tile with a program tagged by its tile, empty executable elements, empty host
// plans and empty static data, so a test sets only the tiles it needs.
struct StaticRuntimeFixture {
  GraphBuilder b{kTiles};
  PlacedAttempt attempt{.topology = packager_test::c600()};
  std::vector<TileStaticData> data = std::vector<TileStaticData>(kTiles);

  StaticRuntimeFixture() {
    attempt.programs.resize(kTiles);
    for (std::uint16_t tile = 0; tile < kTiles; ++tile) attempt.programs[tile].tile = tile;
    attempt.executable_elements.resize(kTiles);
    attempt.host.tiles.resize(kTiles);
  }
  // run returns true when an allocation had to move, ending the attempt with a relayout, and false
  // when the layout stands.
  bool run() { return relocate_for_static_runtime(b.graph, attempt, data); }
};

TEST(StaticRuntimeRelayout, NothingOverlappingGoesOn) {
  StaticRuntimeFixture f;
  // Tensor 9 at 0x70000..0x70100 lies clear of tile 0's static runtime at 0x60000..0x61000.
  f.b.home(9, 0, 0x70000, 0x100, 0, 2);
  f.data[0].static_runtime = {{0x60000, 0x61000}};
  f.attempt.host.tiles[0].plan_end = 0x58100;
  f.attempt.host.tiles[1].plan_end = 0x58200;
  ipu_common::log::ScopedCapture capture;
  EXPECT_FALSE(f.run());
  const auto events = capture.find("packed host exchange plans");
  ASSERT_EQ(events.size(), 1u);
  // Tiles without plans report an end of 0, so the minimum is 0x0 and the maximum is tile 1's
  // 0x58200.
  EXPECT_EQ(std::get<std::string>(*events[0].field("minimum_end")), "0x0");
  EXPECT_EQ(std::get<std::string>(*events[0].field("maximum_end")), "0x58200");
}

TEST(StaticRuntimeRelayout, AnOverlappingTransientMovesClearOfStaticRuntimeAndCode) {
  StaticRuntimeFixture f;
  const std::size_t moved = f.b.home(9, 0, 0x70000, 0x100, 0, 2);
  // The static runtime covers the upper half of tensor 9, 0x70080..0x70100.
  f.data[0].static_runtime = {{0x70080, 0x70100}};
  // Without the code's element the compaction would put it at 0x58000.
  f.attempt.executable_elements[0] = {{0x58000, 0x5c000}};
  ipu_common::log::ScopedCapture capture;
  EXPECT_TRUE(f.run());
  const AddressRange now{f.b.record(moved).address, f.b.record(moved).address + 0x100};
  EXPECT_FALSE(now.overlaps({0x70080, 0x70100}));
  EXPECT_FALSE(now.overlaps({0x58000, 0x5c000}));
  const auto events = capture.find("relocated graph allocations for static runtime");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("moved")), 1u);
  // Only a transient moved, so no resident relocation is requested.
  EXPECT_FALSE(std::get<bool>(*events[0].field("needs_resident_relocation")));
}

TEST(StaticRuntimeRelayout, AResidentThatCannotMoveFails) {
  StaticRuntimeFixture f;
  f.b.home(8, 0, 0x70000, 0x40);  // resident, and no resident arenas
  f.data[0].static_runtime = {{0x70000, 0x70010}};
  // A resident overlap throws instead of returning a result.
  EXPECT_EQ(error_text<RuntimeError>([&] { f.run(); }),
            "static template data overlaps transients that cannot be relocated");
}

TEST(StaticRuntimeRelayout, FinalCheckNamesATensorLeftInStaticRuntimeOrCode) {
  StaticRuntimeFixture f;
  f.b.home(9, 0, 0x70000, 0x100, 0, 2);
  f.b.home(8, 1, 0x5c000, 0x40);
  f.data[0].static_runtime = {{0x60000, 0x61000}};
  // Tensor 8 at 0x5c000..0x5c040 lies inside tile 1's executable element.
  f.attempt.executable_elements[1] = {{0x5c000, 0x60000}};
  EXPECT_EQ(error_text<RuntimeError>([&] { check_allocations_clear(f.b.graph, f.attempt, f.data); }),
            "static runtime or executable memory element overlaps tensor 8 (resident) on tile 1 at "
            "0x5c000..0x5c040");
  // With the element cleared, nothing overlaps, because tile 0's static runtime stays clear of
  // tensor 9.
  f.attempt.executable_elements[1].clear();
  EXPECT_NO_THROW(check_allocations_clear(f.b.graph, f.attempt, f.data));
  // 0xffffff00 + 0x200 passes 2^32, so tensor 7's end cannot be held in 32 bits and the check
  // throws.
  f.b.home(7, 2, 0xffffff00, 0x200, 0, 1);
  EXPECT_EQ(error_text<RuntimeError>([&] { check_allocations_clear(f.b.graph, f.attempt, f.data); }),
            "allocation address overflow");
}

}  // namespace
}  // namespace ipu_runtime
