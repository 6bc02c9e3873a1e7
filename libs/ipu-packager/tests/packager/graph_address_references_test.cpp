// Capturing and re-applying the graph's addresses into moved storage:
// exchange destinations, initial buffers and host binding slices, the errors
// of addresses in moved storage without an owner, and a moved synthetic graph
// that still validates and lowers to the new addresses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "graph_fixture.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_runtime/packager/allocation_address_plan.hpp"
#include "ipu_runtime/packager/allocation_reference_index.hpp"
#include "ipu_runtime/packager/graph_address_references.hpp"
#include "packager_fixture.hpp"

namespace ipu_runtime {
namespace {

using packager_test::binding;
using packager_test::command;
using packager_test::error_text;
using packager_test::GraphBuilder;
using packager_test::kOpen;
using packager_test::physical_of;
using packager_test::slice;
using packager_test::transfer;
using ::testing::ElementsAre;

// Built once from packager_test::c600() on first call and shared by every test.
const PhysicalTileMap& tile_map() {
  static const PhysicalTileMap map = physical_to_logical_tiles(packager_test::c600());
  return map;
}

// Four tiles. Phase 0 sends tensor 5 from tile 0 straight into its home on
// tile 1 (inside the exchange receive window 0x50000..0x58000),
// which becomes live in phase 1; phase 1 runs a kernel on tile 1 over
// tensor 5 and tensor 9 (a view into the weight tensor 6) writing tensor 7.
struct SyntheticGraph {
  GraphBuilder b{4};
  // Members initialise in declaration order, so b exists before these calls; each holds the index
  // of the allocation record it created, used by moves and record lookups.
  std::size_t source = b.home(5, 0, 0x60000, 0x40);
  // The received copy lives on tile 1 from phase 1, the phase after the exchange that fills it.
  std::size_t received = b.home(5, 1, 0x51000, 0x40, 1, kOpen);
  std::size_t weight = b.home(6, 1, 0x62000, 0x100);
  // Tensor 9 views the weight's storage 0x40 bytes past its 0x62000 start.
  std::size_t view = b.alias(9, 6, 1, 0x62040, 0x40);
  std::size_t output = b.home(7, 1, 0x63000, 0x40, 1, kOpen);

  SyntheticGraph() {
    b.exchange({transfer(5, 0, 1, 0x40, 0x51000)});
    b.compute({command("combine", 1, {5, 9}, 7)});
    // Four words at 0x62080, 0x80 into the weight's storage, so they move with it.
    b.initial_buffer(1, 0x62080, 4);
    b.graph.weights = {binding("w", {slice(1, 0x62000, 0x100)})};
    b.graph.inputs = {binding("x", {slice(0, 0x60000, 0x40)})};
    b.graph.outputs = {binding("y", {slice(1, 0x63000, 0x40)})};
  }

  // Index, plan, capture and apply, as compaction runs them.
  void move(const std::vector<AllocationMove>& moves) {
    // The index is built from this snapshot, taken before anything changes.
    const ipu_compiler::AllocationStore before = b.graph.schedule.allocations;
    const AllocationReferenceIndex index(before.records(), b.graph.schedule.tile_count);
    const AllocationAddressPlan plan(b.graph, moves, index);
    const GraphAddressReferences references =
        GraphAddressReferences::capture(b.graph, index, plan, tile_map());
    // Capture reads the unmoved graph, so it must come before apply, which writes the plan's final
    // addresses.
    references.apply(b.graph, plan.final_addresses());
  }
};

TEST(GraphAddressReferences, MovedTensorsKeepValidationAndLoweringConsistent) {
  SyntheticGraph g;
  ipu_compiler::validate_allocations(g.b.graph.schedule);
  ASSERT_EQ(packager_test::lowered_commands(g.b.graph, 1).size(), 1u);
  EXPECT_THAT(packager_test::lowered_commands(g.b.graph, 1)[0].input_addresses,
              ElementsAre(0x51000, 0x62040));

  // Traced: the view follows its owner to 0x72000 + 0x40 = 0x72040, the initial buffer to 0x72080
  // and the exchange staging to 0x54000; the input on tile 0 and the output at 0x63000 keep their
  // addresses.
  g.move({{g.received, 0x54000}, {g.weight, 0x72000}});

  ipu_compiler::validate_allocations(g.b.graph.schedule);
  EXPECT_EQ(g.b.record(g.received).address, 0x54000u);
  EXPECT_EQ(g.b.record(g.view).address, 0x72040u);
  EXPECT_EQ(g.b.graph.schedule.phases[0].exchange().transfers[0].staging, 0x54000u);
  EXPECT_EQ(g.b.graph.initial_buffers[0].address, 0x72080u);
  EXPECT_EQ(g.b.graph.weights[0].slices[0].tile_address, 0x72000u);
  EXPECT_EQ(g.b.graph.inputs[0].slices[0].tile_address, 0x60000u);  // its owner stayed
  const std::vector<ipu_compiler::LoweredComputeCommand> lowered =
      packager_test::lowered_commands(g.b.graph, 1);
  ASSERT_EQ(lowered.size(), 1u);
  EXPECT_THAT(lowered[0].input_addresses, ElementsAre(0x54000, 0x72040));
  EXPECT_EQ(lowered[0].output_address, 0x63000u);
}

TEST(GraphAddressReferences, RecordsOnlyReferencesWhoseOwnerMoves) {
  SyntheticGraph g;
  g.b.graph.outputs.push_back(
      binding("unowned", {slice(1, 0x50000, 0x10)}));  // no owner, nothing moved there
  const AllocationReferenceIndex index(g.b.graph.schedule.allocations.records(), 4);
  const std::vector<AllocationMove> moves = {{g.received, 0x54000}};
  const AllocationAddressPlan plan(g.b.graph, moves, index);
  const GraphAddressReferences refs = GraphAddressReferences::capture(g.b.graph, index, plan, tile_map());
  // Only the received tensor moves, so only the phase-0 transfer into it is recorded, at offset 0
  // from that owner; the unowned 0x50000..0x50010 lies outside the moved 0x51000..0x51040 and is
  // neither recorded nor an error.
  EXPECT_EQ(refs.exchange_destinations, (std::vector<ExchangeDestinationReference>{{0, 0, g.received, 0}}));
  EXPECT_TRUE(refs.initial_buffers.empty());
  EXPECT_TRUE(refs.weights.empty());
  EXPECT_TRUE(refs.inputs.empty());
  EXPECT_TRUE(refs.outputs.empty());
}

TEST(GraphAddressReferences, HostWritesGoToTheEarliestOwnerAndReadsToTheLatest) {
  GraphBuilder b(4);
  // Two owners of the same 0x64000..0x64100 on tile 2, one up to phase 4 and one from phase 4 on.
  const std::size_t first = b.home(10, 2, 0x64000, 0x100, 0, 4);
  const std::size_t second = b.home(11, 2, 0x64000, 0x100, 4, kOpen);
  b.graph.weights = {binding("w", {slice(2, 0x64010, 0x10)})};
  b.graph.inputs = {binding("x", {slice(2, 0x64020, 0x10)})};
  b.graph.diagnostic_outputs = {binding("d", {slice(2, 0x64030, 0x10)})};
  b.graph.outputs = {binding("y", {slice(2, 0x64040, 0x10)})};
  b.initial_buffer(2, 0x64050, 2);
  const AllocationReferenceIndex index(b.graph.schedule.allocations.records(), 4);
  const std::vector<AllocationMove> moves = {{first, 0x70000}, {second, 0x80000}};
  const AllocationAddressPlan plan(b.graph, moves, index);
  const GraphAddressReferences refs = GraphAddressReferences::capture(b.graph, index, plan, tile_map());
  // Weights, inputs and the initial buffer, which the host writes, bind to first; diagnostic
  // outputs and outputs, which it reads, bind to second; each offset is measured from the owners'
  // 0x64000.
  EXPECT_EQ(refs.weights, (BindingSliceReferences{{0, 0, first, 0x10}}));
  EXPECT_EQ(refs.inputs, (BindingSliceReferences{{0, 0, first, 0x20}}));
  EXPECT_EQ(refs.diagnostic_outputs, (BindingSliceReferences{{0, 0, second, 0x30}}));
  EXPECT_EQ(refs.outputs, (BindingSliceReferences{{0, 0, second, 0x40}}));
  EXPECT_EQ(refs.initial_buffers, (std::vector<InitialBufferReference>{{0, first, 0x50}}));
}

TEST(GraphAddressReferences, CaptureErrors) {
  struct Case {
    const char* name;
    // Edits the fresh graph before its index and plan are built.
    void (*edit)(GraphBuilder&);
    std::string text;
  };
  // Tensor 8 has no home, and 0x51010 lies inside the moved 0x51000..0x51040; the added exchange
  // is the third phase, hence phase 2. Four words from 0x620fc run to 0x6210c, across the weight's
  // end at 0x62100. The extra slice 0x51030..0x51050, index 1, crosses the received tensor's end
  // at 0x51040.
  const std::vector<Case> cases = {
      {"exchange into moved storage without owner",
       [](GraphBuilder& b) { b.exchange({transfer(8, 0, 1, 0x10, 0x51010)}); },
       "exchange destination for tensor 8 at phase 2 overlaps moved storage but has no allocation owner"},
      {"exchange span overflow", [](GraphBuilder& b) { b.exchange({transfer(8, 0, 1, 0x10, 0xfffffff8)}); },
       "transfer destination span overflow"},
      {"initial buffer across the end of moved storage",
       [](GraphBuilder& b) { b.initial_buffer(1, 0x620fc, 4); },
       "initial buffer 1 overlaps moved storage but has no allocation owner"},
      {"binding slice without owner",
       [](GraphBuilder& b) { b.graph.weights[0].slices.push_back(slice(1, 0x51030, 0x20)); },
       "binding w slice 1 overlaps moved storage but has no allocation owner"},
      {"physical tile with a real tile in its low 16 bits",
       [](GraphBuilder& b) { b.graph.outputs[0].slices[0].physical_tile = 0x10000 + physical_of(1); },
       "host binding references a physical tile outside the topology"},
      {"physical tile not in the topology",
       [](GraphBuilder& b) { b.graph.inputs[0].slices[0].physical_tile = 0xffff; },
       "host binding references a physical tile outside the topology"},
      {"slice length past 32 bits", [](GraphBuilder& b) { b.graph.inputs[0].slices[0].length = 0x100000000; },
       "out of range integral type conversion attempted"},
      {"ambiguous boundary owner",
       [](GraphBuilder& b) {
         // Tensors 12 and 13 both cover 0x650a0 on tile 3, and this is reported even though
         // neither of them moves.
         b.home(12, 3, 0x65000, 0x100);
         b.home(13, 3, 0x65080, 0x100);
         b.graph.inputs.push_back(binding("z", {slice(3, 0x650a0, 0x10)}));
       },
       "address 0x650a0 has ambiguous allocation ownership"},
  };
  // Each case starts from its own SyntheticGraph and makes the same two moves as the first test.
  for (const Case& c : cases) {
    SyntheticGraph g;
    c.edit(g.b);
    const AllocationReferenceIndex index(g.b.graph.schedule.allocations.records(), 4);
    const std::vector<AllocationMove> moves = {{g.received, 0x54000}, {g.weight, 0x72000}};
    const AllocationAddressPlan plan(g.b.graph, moves, index);
    EXPECT_EQ(error_text<RuntimeError>(
                  [&] { GraphAddressReferences::capture(g.b.graph, index, plan, tile_map()); }),
              c.text)
        << c.name;
  }
}

TEST(GraphAddressReferences, InitialBufferSizes) {
  // Sizes are word counts times four: 0x3fffffff words give 0xfffffffc bytes, while 0x40000000
  // words would need 2^32.
  EXPECT_EQ(initial_buffer_span_bytes(0), 0u);
  EXPECT_EQ(initial_buffer_span_bytes(0x3fffffff), 0xfffffffcu);
  EXPECT_EQ(error_text<RuntimeError>([] { initial_buffer_span_bytes(0x40000000); }),
            "initial buffer size overflow");
  // A count that does not fit 32 bits fails with the conversion error instead.
  EXPECT_EQ(error_text<RuntimeError>([] { initial_buffer_span_bytes(0x100000000); }),
            "out of range integral type conversion attempted");
}

TEST(GraphAddressReferences, AFailedApplyWritesNothing) {
  SyntheticGraph g;
  const ExecutableGraph before = g.b.graph;
  std::vector<std::uint32_t> final_addresses;
  // Every record's final address is 0x10000 above its current one, except the output's.
  for (const auto& r : g.b.graph.schedule.allocations) final_addresses.push_back(r.address + 0x10000);
  // 0xffffff00 plus the output reference's offset 0x100 reaches 2^32.
  final_addresses[g.output] = 0xffffff00;

  GraphAddressReferences overflowing;
  overflowing.exchange_destinations = {{0, 0, g.received, 0}};
  overflowing.weights = {{0, 0, g.weight, 0}};
  overflowing.outputs = {{0, 0, g.output, 0x100}};  // the last list overflows
  // The exchange destination and weight references in the same object are not written either, as
  // the checks at the end show.
  EXPECT_EQ(error_text<RuntimeError>([&] { overflowing.apply(g.b.graph, final_addresses); }),
            "relocated allocation reference overflows");

  GraphAddressReferences wrong_phase;
  wrong_phase.weights = {{0, 0, g.weight, 0}};
  wrong_phase.exchange_destinations = {{1, 0, g.received, 0}};  // phase 1 computes
  EXPECT_EQ(error_text<RuntimeError>([&] { wrong_phase.apply(g.b.graph, final_addresses); }),
            "relocated transfer phase changed kind");

  // Records, transfers and bindings all still match the snapshot taken before either apply.
  EXPECT_EQ(g.b.graph.schedule.allocations.records(), before.schedule.allocations.records());
  EXPECT_EQ(g.b.graph.schedule.phases[0].exchange().transfers,
            before.schedule.phases[0].exchange().transfers);
  EXPECT_EQ(g.b.graph.weights, before.weights);
  EXPECT_EQ(g.b.graph.outputs, before.outputs);
}

}  // namespace
}  // namespace ipu_runtime
