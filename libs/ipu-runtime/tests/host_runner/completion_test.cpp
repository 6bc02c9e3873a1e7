// The completion checks and the tile diagnostics texts against tiles set up
// on the emulated card.
#include <gtest/gtest.h>

#include "ipu_driver/device.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/host_runner/tile_diagnostics.hpp"
#include "ipu_runtime_testing/runner_fixture.hpp"

namespace ipu_runtime::testing {
namespace {

// The card, a device opened on it, and the runner application cut to its first three tiles, which
// hold all the bindings' slices on physical tiles 1, 3 and 5.
class CompletionTest : public ::testing::Test {
 protected:
  std::shared_ptr<emulated_card::EmulatedCard> card = std::make_shared<emulated_card::EmulatedCard>();
  ipu_driver::Device device = ipu_driver::Device::open(card, "/dev/ipu0");
  ipu_package::Application app = three_tiles();

  static ipu_package::Application three_tiles() {
    auto app = runner_application(1);
    app.tiles.resize(3);
    return app;
  }

  // Returns the display text of the completion check's error, or "no error" when it passes.
  std::string failure() {
    try {
      verify_runtime_completion(device, app);
    } catch (const RuntimeError& error) {
      return error.display();
    }
    return "no error";
  }
};

TEST_F(CompletionTest, PassesWhenTheWordIsStoredAndTheSupervisorTrapped) {
  // Passing needs both steps: the word 1 at the completion address on tile 5, where the completion
  // binding lives, and the supervisor trap. The next test leaves out the word.
  card->tile(5).memory.write_word(kCompletionAddress, 1);
  card->tile(5).trap(0, 0, 0x4C100);
  EXPECT_EQ(failure(), "no error");
  EXPECT_TRUE(completion_reached(device, 5));
}

TEST_F(CompletionTest, ATrapBeforeTheWordFails) {
  card->tile(5).trap(0, 0, 0x4C100);
  EXPECT_EQ(failure(), "host graph reached its completion trap before storing completion");
}

TEST_F(CompletionTest, ATileThatNeverCompletesFailsAfterOneSecondWithTheSummaries) {
  // All three supervisors keep running (state 1), so the check waits until the emulated clock
  // passes one second. Tile 3's context-2 trap gives the worker text. The word 0x1234 shows up as
  // tile 1's milestone, and 0xCAFE as the first "image" word. The two registers appear as
  // GS1=Ok(0) GS2=Ok(7).
  for (std::uint16_t t : {1, 3, 5}) card->tile(t).run(0);
  card->tile(3).trap(2, 0x80, 0x4C200);
  card->tile(1).memory.write_word(kCompletionAddress + 4, 0x1234);
  card->tile(1).memory.write_word(0x70000, 0xCAFE);
  card->set_register(0x302C, 0);
  card->set_register(0x3030, 7);
  const auto start = card->clock().elapsed();
  const auto text = failure();
  EXPECT_GE(card->clock().elapsed() - start, std::chrono::seconds(1));
  EXPECT_TRUE(
      text.starts_with("host graph did not complete; HSP GS1=Ok(0) GS2=Ok(7); supervisor states: "
                       "0=0 [], 1=3 [1, 3, 5], 2=0 [], 3=0 [], errors=0, supervisor_exceptions=[], "
                       "active_contexts=[\"1:[1, 0, 0, 0, 0, 0, 0]/[]\", "
                       "\"3:[1, 0, 3, 0, 0, 0, 0]/[\\\"c2:TEXCPT_INVALID_ADDR@0x4c200\\\"]\", "
                       "\"5:[1, 0, 0, 0, 0, 0, 0]/[]\"], "
                       "milestones=[\"1:0x1234\", \"3:0x0\", \"5:0x0\"]; device outputs: "
                       "image@1:0x70000=0x0000cafe, image@3:0x70000=0x00000000, mask@5:0x80000=0x00000000, "
                       "pooled@1:0x90000=0x00000000"))
      << text;
  // The completion binding never appears among the device outputs.
  EXPECT_EQ(text.find("runtime-completion"), std::string::npos);
}

TEST_F(CompletionTest, FinishingNeedsTheCompletionBinding) {
  // Drops the last output, the completion binding, so both finishing and the completion check
  // refuse.
  app.outputs.pop_back();
  try {
    finish_host_graph(device, app.outputs);
    ADD_FAILURE();
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.display(), "application has no runtime completion binding");
  }
  EXPECT_EQ(failure(), "application has no runtime completion binding");
}

TEST_F(CompletionTest, ExceptionTextsOfTrappedSupervisors) {
  card->tile(1).trap(0, 0x80, 0x4C300);
  // A nonzero m2 proves the address-fault dump reads the tile's real context registers.
  card->tile(1).contexts[0].m[2] = 0x22;
  card->tile(3).trap(0, 0x10, 0x4C400);
  // A deactivated supervisor counts as state 0.
  card->tile(5).deactivate(0);
  const auto text = supervisor_state_summary(device, app.tiles);
  EXPECT_TRUE(text.starts_with(
      "0=1 [5], 1=0 [], 2=0 [], 3=2 [1, 3], errors=0, supervisor_exceptions=["
      "\"1:TEXCPT_INVALID_ADDR@0x4c300[m2=0x22,m3=0x0,m4=0x0,m5=0x0,m10=0x0,m11=0x0,m15=0x0]\", "
      "\"3:TEXCPT_RBRK@0x4c400\"], active_contexts=[]"))
      << text;
}

// All 1472 tiles trap, so every cap is hit: 8 examples, 8 exception texts and 8 milestones, and no
// "8:" text anywhere. Tile 8's state is still read, yet its instruction count stays 0, while the
// exception and milestone reads on tile 0 raise its count.
TEST_F(CompletionTest, SummariesStayBoundedOnAFullCard) {
  std::vector<ipu_package::TileImage> tiles(1472);
  for (std::uint32_t t = 0; t < tiles.size(); ++t) {
    tiles[t].physical_tile = t;
    tiles[t].third_loader_word = kCompletionAddress;
    card->tile(static_cast<std::uint16_t>(t)).trap(0, 0x10, 0x4C000);
  }
  const auto before = card->tile(0).instructions_run + card->tile(8).instructions_run;
  const auto text = supervisor_state_summary(device, tiles);
  EXPECT_TRUE(
      text.starts_with("0=0 [], 1=0 [], 2=0 [], 3=1472 [0, 1, 2, 3, 4, 5, 6, 7], errors=0, "
                       "supervisor_exceptions=[\"0:TEXCPT_RBRK@0x4c000\""))
      << text;
  EXPECT_NE(text.find("\"7:TEXCPT_RBRK@0x4c000\"], active_contexts=[], milestones=[\"0:0x0\""),
            std::string::npos);
  EXPECT_NE(text.find("\"7:0x0\"]"), std::string::npos) << text;
  EXPECT_EQ(text.find("8:"), std::string::npos) << text;
  EXPECT_GT(card->tile(0).instructions_run + card->tile(8).instructions_run, before);
  EXPECT_EQ(card->tile(8).instructions_run, 0u);
}

}  // namespace
}  // namespace ipu_runtime::testing
