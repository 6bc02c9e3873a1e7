// The card running hand-built applications: one exchange and one kernel per
// tile, multicast and idle plans, and the faults that stop the card.
#include <gtest/gtest.h>

#include "emulated_card/device_execution.hpp"
#include "emulated_card/execution_error.hpp"
#include "execution_fixture.hpp"
#include "ipu_exchange/plan_builder.hpp"
#include "ipu_exchange/programs.hpp"

namespace emulated_card {
namespace {

using test::TestTile;

const ipu_exchange::Topology& topology() {
  static const ipu_exchange::Topology t = ipu_exchange::Topology::c600();
  return t;
}

std::vector<std::uint32_t> nine(const ipu_exchange::NineWordProgram& p) { return {p.begin(), p.end()}; }

// Tile 0 (physical 0) sends four halves at 0x60000 to tile 1 (physical 2),
// which receives them at 0x50040 and adds its own four halves at 0x61000.
struct PointToPoint {
  EmulatedCard card;
  std::vector<std::uint16_t> tiles{0, 2};
  TestTile sender{0}, receiver{2};

  PointToPoint() {
    auto exchange = topology().point_to_point(0, 1, 2);
    ipu_exchange::patch_sender_address(exchange.sender, 0x60000);
    auto receive = ipu_exchange::finalize_point_receiver(exchange.receiver, 0);
    ipu_exchange::patch_receiver_address(receive, 0x50040);
    sender.plan = nine(exchange.sender);
    sender.add_destination = 0x60000, sender.add_source = 0x60008, sender.add_pairs = 2;
    receiver.plan = nine(receive);
    receiver.add_destination = 0x50040, receiver.add_source = 0x61000, receiver.add_pairs = 2;
    test::write_halves(card.tile(0).memory, 0x60000, {1, 2, 3, 4, 10, 20, 30, 40});
    test::write_halves(card.tile(2).memory, 0x61000, {0.5, 0.25, -3, 1000});
  }
  void install() {
    test::install(card, sender);
    test::install(card, receiver);
  }
};

TEST(Execution, OneExchangeAndOneKernelPerTileGiveTheExpectedBytes) {
  PointToPoint app;
  app.install();
  DeviceExecution execution(app.card, app.tiles);
  execution.run_to_completion();
  EXPECT_TRUE(execution.completed());
  EXPECT_EQ(execution.exchange_steps(), 1u);
  EXPECT_EQ(execution.kernels_run(), 2u);
  // The sender's kernel ran after the send: the received words are the originals.
  EXPECT_EQ(test::read_halves(app.card.tile(2).memory, 0x50040, 4), (std::vector<float>{1.5, 2.25, 0, 1004}));
  EXPECT_EQ(test::read_halves(app.card.tile(0).memory, 0x60000, 4), (std::vector<float>{11, 22, 33, 44}));
  // Ended tiles park until the host's final acknowledgement traps them: the
  // host must still be able to take the last output step.
  EXPECT_EQ(app.card.tile(0).contexts[0].trapped, false);
  EXPECT_EQ(app.card.tile(0).contexts[0].status, 0u);
}

// A plan corrupted the way a faulty compiler would corrupt it must change
// what the tiles leave, so that comparing with the reference fails: the card
// executes the plan as written, never as intended.
TEST(Execution, CorruptedPlansLeaveResultsThatDifferFromTheReference) {
  const std::vector<float> reference{1.5, 2.25, 0, 1004};
  struct Corruption {
    const char* name;
    void (*apply)(PointToPoint&);
  };
  const Corruption corruptions[] = {
      {"wrong exchange address",
       [](PointToPoint& app) {
         auto exchange = topology().point_to_point(0, 1, 2);
         auto receive = ipu_exchange::finalize_point_receiver(exchange.receiver, 0);
         ipu_exchange::patch_receiver_address(receive, 0x50080);  // not where the add reads
         app.receiver.plan = nine(receive);
       }},
      {"overlapping allocation",
       [](PointToPoint& app) {
         // The receiver's own operand placed over the second half of the
         // receive buffer: the exchange overwrites it.
         app.receiver.add_source = 0x50044;
         test::write_halves(app.card.tile(2).memory, 0x50044, {0.5, 0.25, -3, 1000});
       }},
  };
  {
    PointToPoint intact;
    intact.install();
    DeviceExecution(intact.card, intact.tiles).run_to_completion();
    ASSERT_EQ(test::read_halves(intact.card.tile(2).memory, 0x50040, 4), reference);
  }
  for (const Corruption& corruption : corruptions) {
    PointToPoint app;
    corruption.apply(app);
    app.install();
    DeviceExecution execution(app.card, app.tiles);
    execution.run_to_completion();
    EXPECT_TRUE(execution.completed()) << corruption.name;
    EXPECT_NE(test::read_halves(app.card.tile(2).memory, 0x50040, 4), reference) << corruption.name;
  }
}

TEST(Execution, CompactRunsExchangeThenComputeForEveryPair) {
  // Tile 0 sends a 1 x 16 left block (eight words) to tile 1 twice; both
  // tiles multiply by their weight block: init before the run, accumulate
  // after each pair's exchange.
  EmulatedCard card;
  auto exchange = topology().point_to_point(0, 1, 8);
  ipu_exchange::patch_sender_address(exchange.sender, 0x60000);
  auto receive = ipu_exchange::finalize_point_receiver(exchange.receiver, 0);
  ipu_exchange::patch_receiver_address(receive, 0x50040);
  TestTile sender{0, nine(exchange.sender)}, receiver{2, nine(receive)};
  for (TestTile* t : {&sender, &receiver}) {
    t->compact_pairs = 2;
    t->gemm_shape = "rows_1_inner_16_output_16";
    t->gemm_output = 0x62000, t->gemm_weight = 0x61000;
    // Weight: B[k][j] = 1 for k == j, else 0 (C16 of a 16 x 16 block is row-major).
    std::vector<float> identity(256, 0.0f);
    for (std::size_t k = 0; k < 16; ++k) identity[17 * k] = 1;
    test::write_halves(card.tile(t->physical).memory, 0x61000, identity);
  }
  sender.gemm_left = 0x60000, receiver.gemm_left = 0x50040;
  std::vector<float> left(16);
  for (std::size_t k = 0; k < 16; ++k) left[k] = static_cast<float>(k);
  test::write_halves(card.tile(0).memory, 0x60000, left);
  test::install(card, sender);
  test::install(card, receiver);
  const std::vector<std::uint16_t> tiles{0, 2};
  DeviceExecution execution(card, tiles);
  execution.run_to_completion();
  EXPECT_EQ(execution.exchange_steps(), 2u);
  std::vector<float> twice(16), thrice(16);
  for (std::size_t k = 0; k < 16; ++k) twice[k] = 2.0f * k, thrice[k] = 3.0f * k;
  EXPECT_EQ(test::read_halves(card.tile(2).memory, 0x62000, 16), twice);  // init saw nothing received yet
  EXPECT_EQ(test::read_halves(card.tile(0).memory, 0x62000, 16), thrice);
}

TEST(Execution, MulticastAndIdlePlansDeliverToEveryReceiver) {
  EmulatedCard card;
  const std::vector<std::uint16_t> receivers{1, 2};
  auto exchange = topology().multicast(0, receivers, 3, 0);
  ipu_exchange::patch_sender_address(exchange.sender, 0x60000);
  TestTile sender{0, nine(exchange.sender)};
  std::vector<TestTile> tiles{sender};
  for (std::size_t k = 0; k < receivers.size(); ++k) {
    ipu_exchange::patch_receiver_address(exchange.receivers[k], 0x50100);
    tiles.push_back({topology().physical(receivers[k]), nine(exchange.receivers[k])});
  }
  tiles.push_back({topology().physical(3), {0x40C00000}});  // idle
  test::write_words(card.tile(0).memory, 0x60000, {7, 8, 9});
  std::vector<std::uint16_t> physical;
  for (const TestTile& t : tiles) {
    test::install(card, t);
    physical.push_back(t.physical);
  }
  DeviceExecution execution(card, physical);
  execution.run_to_completion();
  for (std::size_t k = 1; k <= receivers.size(); ++k) {
    for (std::uint32_t i = 0; i < 3; ++i)
      EXPECT_EQ(card.tile(tiles[k].physical).memory.read_word(0x50100 + 4 * i), 7 + i);
  }
  EXPECT_EQ(card.tile(tiles[3].physical).memory.read_word(0x50100), 0u);
}

// Faults stop the run with a message naming tile, step and address.
TEST(Execution, CorruptedPlansStopTheCard) {
  struct Case {
    const char* what;
    std::function<void(PointToPoint&)> corrupt;
    const char* message;
  };
  const std::vector<Case> cases{
      {"receive from a tile that sends nothing",
       [](PointToPoint& a) { a.receiver.plan[1] = (a.receiver.plan[1] & ~0x1FFFu) | 64; },
       "exchange step 0: tile 2 receives at 0x50040 from tile 64"},
      {"sender delayed by one cycle", [](PointToPoint& a) { a.sender.plan[1] += 1; },
       "exchange step 0: tile 2 receives at 0x50040 from tile 0 (arrival cycle 113), which sends nothing "
       "then"},
      {"receive address never patched", [](PointToPoint& a) { a.receiver.plan[3] &= ~0x15FFFu; },
       "exchange step 0: tile 2 receives from tile 0 without a patched receive address"},
      {"unknown plan word", [](PointToPoint& a) { a.receiver.plan[4] = 0x12345678; },
       "exchange plan of tile 2 holds the unknown word 0x12345678 at 0x58010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PointToPoint app;
    c.corrupt(app);
    app.install();
    DeviceExecution execution(app.card, app.tiles);
    try {
      execution.run_to_completion();
      ADD_FAILURE() << "no fault";
    } catch (const ExecutionError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

TEST(Execution, AWrongReceiveAddressChangesTheResult) {
  PointToPoint app;
  auto receive = ipu_exchange::finalize_point_receiver(topology().point_to_point(0, 1, 2).receiver, 0);
  ipu_exchange::patch_receiver_address(receive, 0x50080);
  app.receiver.plan = nine(receive);
  app.install();
  DeviceExecution execution(app.card, app.tiles);
  execution.run_to_completion();
  EXPECT_NE(test::read_halves(app.card.tile(2).memory, 0x50040, 4), (std::vector<float>{1.5, 2.25, 0, 1004}));
}

TEST(Execution, TwoReceivesIntoOneWordStopTheCard) {
  PointToPoint app;
  // Logical tile 2 (physical 64) multicasts two words to physical 2 later in
  // the phase, into the same receive address.
  const std::vector<std::uint16_t> receivers{1};
  auto late = topology().multicast(2, receivers, 2, 400);
  ipu_exchange::patch_sender_address(late.sender, 0x60000);
  ipu_exchange::patch_receiver_address(late.receivers[0], 0x50044);
  ipu_exchange::PlanProgramBuilder builder;
  ipu_exchange::NineWordProgram first{};
  std::copy(app.receiver.plan.begin(), app.receiver.plan.end(), first.begin());
  builder.append_scheduled_row(first);
  builder.append_scheduled_row(late.receivers[0]);
  app.receiver.plan = std::move(builder).finish(builder.horizon());
  TestTile third{64, nine(late.sender)};
  app.install();
  test::install(app.card, third);
  const std::vector<std::uint16_t> tiles{0, 2, 64};
  DeviceExecution execution(app.card, tiles);
  try {
    execution.run_to_completion();
    ADD_FAILURE() << "no fault";
  } catch (const ExecutionError& error) {
    EXPECT_STREQ(error.what(), "exchange step 0: tile 2 receives twice into the word at 0x50044");
  }
}

}  // namespace
}  // namespace emulated_card
