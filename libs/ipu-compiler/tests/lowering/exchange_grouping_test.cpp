#include "ipu_compiler/lowering/exchange_grouping.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipu_compiler/core/compile_error.hpp"
#include "support/compile_error_text.hpp"

namespace ipu_compiler {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// One transfer of a phase, with its resolved addresses.
struct Move {
  std::uint64_t tensor;
  std::uint16_t source;
  std::uint16_t destination;
  std::uint32_t bytes;
  std::uint32_t source_address = 0x60000;
  std::uint32_t destination_address = 0x50000;
};

struct PhaseInput {
  std::vector<Transfer> transfers;
  std::vector<ResolvedTransfer> resolved;
};

PhaseInput phase_of(std::initializer_list<Move> moves) {
  PhaseInput in;
  for (const Move& m : moves) {
    Transfer t;
    t.tensor = TensorId{m.tensor};
    t.bytes = m.bytes;
    t.source = m.source;
    t.destination = m.destination;
    in.transfers.push_back(t);
    in.resolved.push_back(
        ResolvedTransfer{m.bytes, m.source_address, m.destination_address, m.source, m.destination});
  }
  return in;
}

// `held`: the tensors on their tiles when the phase starts (homes and
// copies staged by earlier phases).
std::vector<ExchangeWave> waves_of(const PhaseInput& in, std::vector<TensorOnTile> held = {},
                                   std::size_t phase = 0) {
  return order_exchange_waves(phase, in.transfers, in.resolved, 1472,
                              [&](TensorId tensor, std::uint16_t tile) {
                                for (const TensorOnTile& h : held) {
                                  if (h.tensor == tensor && h.tile == tile) return true;
                                }
                                return false;
                              });
}

// Every source has a home, so only the colouring decides the waves.
std::vector<TensorOnTile> homes_of(const PhaseInput& in) {
  std::vector<TensorOnTile> homes;
  for (const Transfer& t : in.transfers) homes.push_back(TensorOnTile{t.tensor, t.source});
  return homes;
}

using test_support::error_text;

TEST(ExchangeGrouping, CutsTransfersIntoEncodablePieces) {
  struct Case {
    std::uint32_t bytes;
    std::vector<std::uint32_t> pieces;
  };
  for (const Case& c : std::vector<Case>{{4, {4}},
                                         {16592, {16592}},
                                         {16594, {16592, 2}},
                                         {16596, {16592, 4}},
                                         {3 * 16592 + 8, {16592, 16592, 16592, 8}}}) {
    const PhaseInput in = phase_of({{5, 0, 1, c.bytes, 0x60000, 0x50040}});
    const std::vector<PendingGroup> groups = group_exchange_pieces(in.transfers, in.resolved);
    ASSERT_EQ(groups.size(), c.pieces.size()) << c.bytes;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const std::uint32_t offset = static_cast<std::uint32_t>(i) * 16592;
      EXPECT_EQ(groups[i].bytes, c.pieces[i]);
      EXPECT_EQ(groups[i].source_address, 0x60000 + offset);
      EXPECT_THAT(groups[i].destinations, ElementsAre(Pair(1, 0x50040 + offset)));
    }
  }
}

TEST(ExchangeGrouping, SplitAddressOverflowIsAMemoryError) {
  const PhaseInput source = phase_of({{5, 0, 1, 20000, 0xFFFFF000, 0x50000}});
  EXPECT_EQ(error_text<CompileError>([&] { group_exchange_pieces(source.transfers, source.resolved); }),
            "SRAM allocation failed: split exchange source address overflow");
  const PhaseInput destination = phase_of({{5, 0, 1, 20000, 0x60000, 0xFFFFF000}});
  EXPECT_EQ(
      error_text<CompileError>([&] { group_exchange_pieces(destination.transfers, destination.resolved); }),
      "SRAM allocation failed: split exchange destination address overflow");
}

TEST(ExchangeGrouping, UnequalTransferListsStopTheRun) {
  PhaseInput in = phase_of({{5, 0, 1, 64}, {6, 0, 2, 64}});
  in.resolved.pop_back();
  EXPECT_DEATH(group_exchange_pieces(in.transfers, in.resolved), "2 transfers but 1 resolved transfers");
}

TEST(ExchangeGrouping, MergesPiecesBySourceTensorAddressAndLength) {
  const PhaseInput in = phase_of({
      {5, 0, 9, 64, 0x60000, 0x50100},
      {5, 0, 2, 64, 0x60000, 0x50200},
      {5, 0, 9, 64, 0x60000, 0x50300},  // repeated receiver: the first entry stays
      {5, 0, 3, 64, 0x60040, 0x50000},  // another address: another group
      {6, 0, 4, 64, 0x60000, 0x50000},  // another tensor
      {5, 0, 4, 32, 0x60000, 0x50400},  // another length
  });
  const std::vector<PendingGroup> groups = group_exchange_pieces(in.transfers, in.resolved);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_THAT(groups[0].destinations, ElementsAre(Pair(2, 0x50200), Pair(9, 0x50100)));
  EXPECT_THAT(groups[1].destinations, ElementsAre(Pair(3, 0x50000)));
  EXPECT_EQ(groups[2].tensor, TensorId{6});
  EXPECT_EQ(groups[3].bytes, 32u);
}

TEST(ExchangeGrouping, DisjointGroupsFormOneWave) {
  const PhaseInput in = phase_of({{1, 0, 1, 8}, {2, 2, 3, 8}, {3, 4, 5, 8}, {4, 6, 7, 8}});
  const std::vector<ExchangeWave> waves = waves_of(in, homes_of(in));
  ASSERT_EQ(waves.size(), 1u);
  ASSERT_EQ(waves[0].size(), 4u);
  for (std::size_t g = 0; g < 4; ++g) EXPECT_EQ(waves[0][g].tensor, TensorId{g + 1});  // group order
}

TEST(ExchangeGrouping, GroupsSharingATileInAnyRoleNeverShareAColour) {
  const PhaseInput in = phase_of({
      {1, 0, 1, 8},  // shares tile 1 with the next as receiver and sender
      {2, 1, 2, 8},
      {3, 3, 2, 8},  // shares receiver tile 2
      {4, 3, 5, 8},  // shares sender tile 3
      {5, 7, 8, 8},  // alone
  });
  const std::vector<PendingGroup> groups = group_exchange_pieces(in.transfers, in.resolved);
  const std::vector<std::uint32_t> colour = colour_exchange_groups(groups, 1472);
  EXPECT_NE(colour[0], colour[1]);
  EXPECT_NE(colour[1], colour[2]);
  EXPECT_NE(colour[2], colour[3]);
  EXPECT_EQ(colour[4], 0u);
}

TEST(ExchangeGrouping, ColouringPriorityOrder) {
  struct Case {
    const char* name;
    PhaseInput in;
    std::vector<std::uint32_t> colours;
  };
  const std::vector<Case> cases = {
      // Equal saturation and degree: the lower source tile goes first.
      {"lower source tile", phase_of({{1, 5, 9, 8}, {2, 3, 9, 8}}), {1, 0}},
      // Same source tile: the lower tensor goes first.
      {"lower tensor", phase_of({{9, 2, 7, 8}, {4, 2, 8, 8}}), {1, 0}},
      // Same source tile and tensor: the higher group number goes first.
      {"higher group", phase_of({{4, 2, 7, 8, 0x60000}, {4, 2, 8, 8, 0x60100}}), {1, 0}},
      // A higher degree beats a lower source tile: group 2 shares tile 5 with
      // group 0 and tile 6 with group 1.
      {"higher degree", phase_of({{1, 0, 5, 8}, {2, 1, 6, 8}, {3, 6, 5, 8}}), {1, 1, 0}},
      // A path of four groups (shared tiles 20, 21, 22): the middle pair goes
      // first (degree 2, lower tensor), then the saturated neighbours.
      {"path", phase_of({{1, 0, 20, 8}, {2, 21, 20, 8}, {3, 21, 22, 8}, {4, 23, 22, 8}}), {1, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<PendingGroup> groups = group_exchange_pieces(c.in.transfers, c.in.resolved);
    EXPECT_EQ(colour_exchange_groups(groups, 1472), c.colours) << c.name;
  }
}

TEST(ExchangeGrouping, RelayedDataWaitsForItsDelivery) {
  // Tensor 7 reaches tile 1 from its home on tile 5 and is sent on to tile 2.
  // The relay has the lower source tile, so it takes colour 0, yet runs second.
  const PhaseInput in = phase_of({{7, 5, 1, 8, 0x60000, 0x50000}, {7, 1, 2, 8, 0x50000, 0x50000}});
  const std::vector<ExchangeWave> waves = waves_of(in, {{TensorId{7}, 5}});
  ASSERT_EQ(waves.size(), 2u);
  EXPECT_EQ(waves[0][0].source_tile, 5);
  EXPECT_EQ(waves[1][0].source_tile, 1);

  // Staged on tile 1 by an earlier phase, the relay needs nothing from this one.
  const std::vector<ExchangeWave> staged = waves_of(in, {{TensorId{7}, 1}, {TensorId{7}, 5}});
  ASSERT_EQ(staged.size(), 2u);
  EXPECT_EQ(staged[0][0].source_tile, 1);
}

TEST(ExchangeGrouping, MutualDependenciesAreACycle) {
  const PhaseInput in = phase_of({{7, 1, 2, 8}, {7, 2, 1, 8}, {8, 4, 3, 8}});
  EXPECT_EQ(error_text<CompileError>([&] {
              waves_of(in, {{TensorId{8}, 4}}, 3);
            }),
            "invalid graph: exchange phase 3 staging dependencies contain a cycle or missing source: "
            "tensor 7 on tile 1, tensor 7 on tile 2");
}

TEST(ExchangeGrouping, TileBeyondTheTopologyIsRejected) {
  const PhaseInput in = phase_of({{7, 1, 40, 8}});
  const std::vector<PendingGroup> groups = group_exchange_pieces(in.transfers, in.resolved);
  EXPECT_EQ(error_text<CompileError>([&] { colour_exchange_groups(groups, 16); }),
            "invalid graph: exchange transfer tile 40 is outside the topology of 16 tiles");
}

TEST(ExchangeGrouping, NoTransfersNoWaves) { EXPECT_TRUE(waves_of(PhaseInput{}).empty()); }

}  // namespace
}  // namespace ipu_compiler
