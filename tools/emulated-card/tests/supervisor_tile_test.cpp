// The card dispatches jumps by the loaded application's layout: a template
// body entered by a trampoline's return runs as code although it starts with
// the exchange entry word, a branch into a plan region is an exchange step,
// and a jump into data or outside the application stops the card. Also the
// routines that write tile memory: cycle samples, the completion word and
// template patch streams.
#include <gtest/gtest.h>

#include "emulated_card/device_execution.hpp"
#include "emulated_card/execution_error.hpp"
#include "execution_fixture.hpp"
#include "ipu_exchange/programs.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"
#include "ipu_runtime/static_codegen/template_patch_stream.hpp"

namespace emulated_card {
namespace {

namespace codegen = ipu_runtime::static_codegen;

constexpr std::uint32_t kSamples = 0x64000;

// Control code shaped like a template exchange step: a trampoline loads the
// plan into $8 and the body's return into $9, branches to the plan (its
// return point in $10) and then returns into the body, whose first word is
// the exchange entry word written inline. The body then calls the same plan
// once more (a plain exchange step), runs the add and completes. With
// `samples`, cycle samples bracket the steps.
std::vector<std::uint8_t> code_bytes(const std::vector<std::uint32_t>& code) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : code)
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
  return bytes;
}

std::vector<std::uint8_t> trampoline_program(const test::TestTile& tile, bool samples, std::uint32_t target) {
  const std::uint32_t body = test::kProgram + 0x100;
  std::vector<std::uint32_t> head;
  if (samples) {
    head.push_back(codegen::encode_short_setzi(2, kSamples));
    head.push_back(codegen::encode_call(test::kSampleEntry, codegen::kKernelLink));
  }
  const std::uint32_t back = test::kProgram + 4 * static_cast<std::uint32_t>(head.size() + 4);
  head.insert(head.end(), {codegen::encode_short_setzi(9, body), codegen::encode_short_setzi(8, target),
                           codegen::encode_short_setzi(10, back), codegen::encode_br(8), codegen::encode_br(9)});
  std::vector<std::uint32_t> code(head);
  code.resize((body - test::kProgram) / 4, 0);
  code.push_back(codegen::kExchangeEntryWord);
  if (samples) code.push_back(codegen::encode_call(test::kSampleNextEntry, codegen::kKernelLink));
  code.push_back(codegen::encode_call(test::kPlan, codegen::kKernelLink));
  if (samples) code.push_back(codegen::encode_call(test::kSampleNextEntry, codegen::kKernelLink));
  if (tile.add_pairs != 0) {
    code.insert(code.end(), {codegen::encode_short_setzi(2, tile.add_destination),
                             codegen::encode_short_setzi(3, tile.add_destination),
                             codegen::encode_short_setzi(4, tile.add_source),
                             codegen::encode_short_setzi(5, tile.add_pairs),
                             codegen::encode_call(test::kAddEntry, codegen::kKernelLink)});
  }
  if (samples) code.push_back(codegen::encode_call(test::kSampleNextEntry, codegen::kKernelLink));
  code.insert(code.end(), {codegen::encode_short_setzi(0, test::kCompleteEntry), codegen::encode_br(0)});
  return code_bytes(code);
}

// Tile 0 sends four halves at 0x60000 to tile 2 at 0x50040 twice (the plan is
// the same both times); tile 2 then adds its own halves at 0x61000.
struct TrampolineApp {
  EmulatedCard card;
  std::vector<std::uint16_t> tiles{0, 2};
  test::TestTile sender{0}, receiver{2};

  explicit TrampolineApp(bool samples = false, std::uint32_t target = test::kPlan) {
    test::plan_neighbour_add(sender, receiver);
    sender.generated = trampoline_program(sender, samples, target);
    receiver.generated = trampoline_program(receiver, samples, target);
    test::write_halves(card.tile(0).memory, 0x60000, {1, 2, 3, 4});
    test::write_halves(card.tile(2).memory, 0x61000, {0.5, 0.25, -3, 1000});
    test::install(card, sender);
    test::install(card, receiver);
  }
};

TEST(LayoutDispatch, ATrampolineReturnIntoABodyRunsAsCodeAndABranchIntoAPlanIsAnExchangeStep) {
  TrampolineApp app;
  DeviceExecution execution(app.card, app.tiles);
  execution.run_to_completion();
  EXPECT_TRUE(execution.completed());
  EXPECT_EQ(execution.exchange_steps(), 2u);  // the trampoline's branch and the body's call
  EXPECT_EQ(execution.kernels_run(), 1u);
  EXPECT_EQ(test::read_halves(app.card.tile(2).memory, 0x50040, 4), (std::vector<float>{1.5, 2.25, 0, 1004}));
  // Each tile's completion routine stored the word at its patched address.
  for (std::uint16_t t : app.tiles) EXPECT_EQ(app.card.tile(t).memory.read_word(test::kCompletionWord), 1u);
}

TEST(LayoutDispatch, AJumpIntoDataOrOutsideTheApplicationStopsTheCard) {
  struct Case {
    const char* name;
    std::uint32_t target;
    const char* message;
  };
  const Case cases[] = {{"initial data", 0x60000, "data region"}, {"no region", 0x90000, "no region"}};
  for (const Case& c : cases) {
    TrampolineApp app(false, c.target);
    for (std::uint16_t t : app.tiles) app.card.tile(t).layout.add(0x60000, 0x62000, RegionKind::StaticData);
    DeviceExecution execution(app.card, app.tiles);
    try {
      execution.run_to_completion();
      ADD_FAILURE() << c.name << ": the card ran on";
    } catch (const ExecutionError& error) {
      EXPECT_NE(error.display().find(c.message), std::string::npos) << c.name << ": " << error.display();
    }
  }
}

TEST(LayoutDispatch, RegionsOfAnApplicationsSegmentsByKind) {
  const std::vector<ipu_package::Segment> segments{
      {0, 0, 0x4C010, 8, 8, ipu_package::kCodeSegmentFlags},
      {0, 0, 0x4C018, 0x1000, 0x1000, ipu_package::kCodeSegmentFlags},  // touches the stub: joins it
      {0, 0, 0x58000, 0x800, 0x800, ipu_package::kPlanSegmentFlags},
      {0, 0, 0x58800, 0x100, 0x100, ipu_package::kTemplateDataSegmentFlags},
      {0, 0, 0x60000, 0x100, 0x40, ipu_package::kInitialDataSegmentFlags},
      {0, 0, 0x70000, 0, 0, ipu_package::kPlanSegmentFlags},  // empty: no region
  };
  const TileLayout layout = TileLayout::from_segments(segments);
  ASSERT_EQ(layout.regions().size(), 4u);
  EXPECT_EQ(layout.find(0x4C010)->end, 0x4D018u);
  EXPECT_EQ(layout.find(0x4D000)->kind, RegionKind::Code);
  EXPECT_EQ(layout.find(0x58000)->kind, RegionKind::Plan);
  EXPECT_EQ(layout.find(0x588FC)->kind, RegionKind::TemplateData);
  EXPECT_EQ(layout.find(0x600FC)->kind, RegionKind::StaticData);
  EXPECT_EQ(layout.find(0x4C00C), nullptr);
  EXPECT_EQ(layout.find(0x60100), nullptr);
  EXPECT_EQ(layout.find(0x70000), nullptr);
  // Where kinds overlap, code wins over plans and plans over data.
  TileLayout overlapping;
  overlapping.add(0x58000, 0x59000, RegionKind::StaticData);
  overlapping.add(0x58800, 0x58900, RegionKind::Code);
  overlapping.add(0x58400, 0x58C00, RegionKind::Plan);
  EXPECT_EQ(overlapping.find(0x58000)->kind, RegionKind::StaticData);
  EXPECT_EQ(overlapping.find(0x58400)->kind, RegionKind::Plan);
  EXPECT_EQ(overlapping.find(0x58800)->kind, RegionKind::Code);
  EXPECT_EQ(overlapping.find(0x58900)->kind, RegionKind::Plan);
  EXPECT_EQ(overlapping.find(0x58C00)->kind, RegionKind::StaticData);
}

TEST(CycleSamples, AreNonzeroAndGrowAcrossExchangesAndKernels) {
  TrampolineApp app(true);
  DeviceExecution execution(app.card, app.tiles);
  execution.run_to_completion();
  ASSERT_TRUE(execution.completed());
  std::vector<std::uint32_t> tile_samples[2];
  for (std::size_t i = 0; i < 2; ++i) {
    for (std::uint32_t k = 0; k < 4; ++k)
      tile_samples[i].push_back(app.card.tile(app.tiles[i]).memory.read_word(kSamples + 4 * k));
    EXPECT_NE(tile_samples[i][0], 0u);
    for (std::uint32_t k = 1; k < 4; ++k) EXPECT_GT(tile_samples[i][k], tile_samples[i][k - 1]) << k;
  }
  // The tiles leave an exchange step together: equal samples right after it.
  EXPECT_EQ(tile_samples[0][2], tile_samples[1][2]);
  // Deterministic: a second run samples the same counts.
  TrampolineApp again(true);
  DeviceExecution(again.card, again.tiles).run_to_completion();
  EXPECT_EQ(again.card.tile(2).memory.read_word(kSamples + 12), tile_samples[1][3]);
}

TEST(CycleSamples, ANextSampleBeforeTheFirstStopsTheCard) {
  EmulatedCard card;
  test::TestTile tile{0};
  tile.generated = code_bytes({codegen::encode_call(test::kSampleNextEntry, codegen::kKernelLink),
                               codegen::encode_short_setzi(0, test::kCompleteEntry), codegen::encode_br(0)});
  test::install(card, tile);
  const std::vector<std::uint16_t> tiles{0};
  DeviceExecution execution(card, tiles);
  EXPECT_THROW(execution.run_to_completion(), ExecutionError);
}

// The patch routine advances a record segment in place by the stream at $3:
// the segment's base and length come from the call site's frame at $11.
TEST(TemplatePatch, TheRoutineAppliesTheStreamToTheRecordSegment) {
  constexpr std::uint32_t kFrame = 0x70100, kSegment = 0x70200, kStream = 0x70300;
  namespace sc = ipu_runtime::static_codegen;
  const std::vector<sc::StaticTemplatePatch> patches{{1, sc::StaticTemplatePatchValue::narrow(5)},
                                                     {3, sc::StaticTemplatePatchValue::wide(0x10000)}};
  const std::vector<std::uint32_t> stream =
      sc::serialize_template_patch_range(0, 4, patches, [](const sc::StaticTemplateRecordWord&) { return 0u; });
  EmulatedCard card;
  test::TestTile tile{0};
  tile.generated = code_bytes({codegen::encode_short_setzi(11, kFrame), codegen::encode_short_setzi(3, kStream),
                               codegen::encode_short_setzi(7, 0),
                               codegen::encode_call(test::kTemplatePatchEntry, codegen::kRoutineLink),
                               codegen::encode_short_setzi(0, test::kCompleteEntry), codegen::encode_br(0)});
  test::install(card, tile);
  TileMemory& memory = card.tile(0).memory;
  test::write_words(memory, kFrame, {kSegment, 0, 4, 0});  // segment bases, then lengths
  test::write_words(memory, kSegment, {10, 20, 30, 40});
  test::write_words(memory, kStream, stream);
  const std::vector<std::uint16_t> tiles{0};
  DeviceExecution execution(card, tiles);
  execution.run_to_completion();
  ASSERT_TRUE(execution.completed());
  for (std::uint32_t k = 0; const std::uint32_t want : {10u, 25u, 30u, 0x10028u})
    EXPECT_EQ(memory.read_word(kSegment + 4 * k++), want);
}

}  // namespace
}  // namespace emulated_card
