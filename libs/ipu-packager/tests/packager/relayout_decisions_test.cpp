// The code placement decisions of a packaging attempt over scripted
// placement and compaction steps: reuse (and fresh placement when the stored
// one no longer fits), fresh placement, and the fallbacks to the fixed and
// the immovable ranges with their compactions.
#include "ipu_runtime/packager/relayout_decisions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ipu_common/log.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

using ::testing::ThrowsMessage;

// Holds the ranges that a placement occupies, which occupied_ranges hands back unchanged.
struct FakePlacement {
  AddressRanges ranges;
};

// Which list the placement was given, told apart by its first range.
enum class Ground { Footprints, Fixed, Immovable };

// Scripts the placement and compaction steps and records the calls, so a test can check the order
// of the decisions.
struct Script {
  // Per ground: nothing when placement succeeds, else its error text.
  std::map<Ground, std::string> place_errors;
  std::optional<std::string> reuse_error;
  // Per allow-resident flag: moved count, or the error text.
  std::map<bool, std::string> compact_errors;
  // Tensors moved by a compaction that keeps residents in place (2) or may move them (3); these
  // let the log show which compaction ran.
  std::map<bool, std::size_t> moved{{false, 2}, {true, 3}};

  // Calls seen, in order: the ground of each fresh placement, the resident flag of each
  // compaction, and the last ranges to clear.
  std::vector<Ground> placed_on;
  std::vector<bool> compactions;
  std::vector<AddressRanges> cleared;

  CodePlacementSteps<FakePlacement> steps() {
    CodePlacementSteps<FakePlacement> steps;
    steps.place_afresh = [this](std::span<const AddressRanges> occupied) {
      // The test ground lists begin at 1, 3 and 5, so the first start tells which list was passed.
      const Ground ground = occupied[0][0].start == 1   ? Ground::Footprints
                            : occupied[0][0].start == 3 ? Ground::Fixed
                                                        : Ground::Immovable;
      placed_on.push_back(ground);
      // A scripted error throws with its text instead of returning a placement.
      if (place_errors.contains(ground)) fail("{}", place_errors[ground]);
      // The code takes 0x60010..0x60100 and its support image 0x64000..0x64010.
      return std::vector<FakePlacement>{{{{0x60010, 0x60100}, {0x64000, 0x64010}}}};
    };
    steps.place_reusing = [this](std::span<const FakePlacement> stored) {
      if (reuse_error) fail("{}", *reuse_error);
      // A successful reuse returns the stored placements as they are.
      return std::vector<FakePlacement>(stored.begin(), stored.end());
    };
    steps.compact = [this](std::span<const AddressRanges> clear, bool resident) -> std::size_t {
      compactions.push_back(resident);
      cleared.assign(clear.begin(), clear.end());
      if (compact_errors.contains(resident)) fail("{}", compact_errors[resident]);
      // The count comes from moved; a count of 0 makes the decision fall back to the placement
      // error.
      return moved[resident];
    };
    steps.occupied_ranges = [](const FakePlacement& placement) { return placement.ranges; };
    steps.support_segment_count = [](const FakePlacement&) { return std::size_t{1}; };
    return steps;
  }
};

// One tile per list, with distinct range starts that mark the ground.
const std::vector<AddressRanges> kFootprints{{{1, 2}}};
const std::vector<AddressRanges> kFixed{{{3, 4}}};
const std::vector<AddressRanges> kImmovable{{{5, 6}}};
// The plan range of the only tile ends at 0x58200, inside the element 0x58000 to 0x5c000.
const std::vector<std::uint32_t> kPlanEnds{0x58200};

CodePlacementGround ground(bool memory_policy) {
  return {kFootprints, kFixed, kImmovable, kPlanEnds, memory_policy};
}

TEST(CodeElementClearRanges, WidenToWholeElementsWithThePlanRange) {
  // Ranges widen to 0x4000-byte elements: 0x60010..0x60100 becomes 0x60000..0x64000,
  // 0x6c000..0x70001 becomes 0x6c000..0x74000, and the plan end 0x58200 adds 0x58000..0x5c000.
  EXPECT_EQ(code_element_clear_ranges(AddressRanges{{0x60010, 0x60100}, {0x6c000, 0x70001}}, 0x58200),
            (AddressRanges{{0x58000, 0x5c000}, {0x60000, 0x64000}, {0x6c000, 0x74000}}));
  // An empty code range adds nothing, and a plan ending at 0x58000, an element boundary, adds no
  // element either.
  EXPECT_EQ(code_element_clear_ranges(AddressRanges{{0x60000, 0x60000}}, 0x58000), AddressRanges{});
  // An end within one element of 2^32 stays below it rather than wrapping.
  EXPECT_EQ(code_element_clear_ranges(AddressRanges{{0xffff0000, 0xffffe000}}, 0),
            (AddressRanges{{0xffff0000, 0xffffc000}}));
}

TEST(CodePlacementDecision, StoredPlacementsAreReusedOrDropped) {
  {
    ipu_common::log::ScopedCapture capture;
    Script script;
    std::optional<std::vector<FakePlacement>> stored{{{{{0x60000, 0x60100}}}}};
    // A stored placement that reuse accepts is kept as it is, with no relayout.
    const auto decision = decide_code_placement<FakePlacement>(script.steps(), ground(true), stored);
    EXPECT_FALSE(decision.relayout);
    ASSERT_EQ(decision.placements.size(), 1u);
    EXPECT_EQ(decision.placements[0].ranges, (AddressRanges{{0x60000, 0x60100}}));
    ASSERT_EQ(capture.find("placed measured tile executables").size(), 1u);
    EXPECT_EQ(std::get<std::uint64_t>(
                  *capture.find("placed measured tile executables")[0].field("support_segments")),
              1u);
  }
  {
    // A stored placement that no longer fits is dropped and the code placed
    // afresh around every tensor in the same attempt.
    ipu_common::log::ScopedCapture capture;
    Script script;
    script.reuse_error = "pinned executable intervals overlap on tile 0";
    std::optional<std::vector<FakePlacement>> stored{{{{{0x60000, 0x60100}}}}};
    // Reuse fails, the fresh placement around every tensor (the footprints) succeeds, and so no
    // tensor has to move.
    const auto decision = decide_code_placement<FakePlacement>(script.steps(), ground(true), stored);
    EXPECT_FALSE(decision.relayout);
    EXPECT_EQ(script.placed_on, std::vector<Ground>{Ground::Footprints});
    EXPECT_TRUE(script.compactions.empty());
    ASSERT_EQ(decision.placements.size(), 1u);
    EXPECT_EQ(decision.placements[0].ranges, (AddressRanges{{0x60010, 0x60100}, {0x64000, 0x64010}}));
    ASSERT_TRUE(stored);
    // The fresh placement replaces the stored one.
    EXPECT_EQ(stored->at(0).ranges, decision.placements[0].ranges);
    const auto events =
        capture.find("recomputing executable placement after graph relayout changed its requirements");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<std::string>(*events[0].field("error")),
              "pinned executable intervals overlap on tile 0");
    EXPECT_EQ(capture.find("placed measured tile executables").size(), 1u);
  }
  {
    // When the fresh placement fails too, tensors move as without a stored
    // placement, and the new placement is stored for the next attempt.
    Script script;
    script.reuse_error = "pinned executable placement on tile 0 is too small";
    script.place_errors = {{Ground::Footprints, "full"}};
    std::optional<std::vector<FakePlacement>> stored{{{{{0x60000, 0x60100}}}}};
    // Reuse and the footprint placement both fail, so the code goes into the fixed ranges and
    // transients are compacted out of its elements.
    const auto decision = decide_code_placement<FakePlacement>(script.steps(), ground(true), stored);
    EXPECT_EQ(decision.relayout, RelayoutKind::ExecutablePlacement);
    EXPECT_EQ(script.placed_on, (std::vector<Ground>{Ground::Footprints, Ground::Fixed}));
    EXPECT_EQ(script.compactions, std::vector<bool>{false});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at(0).ranges, (AddressRanges{{0x60010, 0x60100}, {0x64000, 0x64010}}));
  }
}

TEST(CodePlacementDecision, FreshPlacementAroundEveryTensorIsStored) {
  Script script;
  std::optional<std::vector<FakePlacement>> stored;
  // Without a stored placement, the first fresh placement is tried around every tensor, and it is
  // stored when it succeeds.
  const auto decision = decide_code_placement<FakePlacement>(script.steps(), ground(false), stored);
  EXPECT_FALSE(decision.relayout);
  EXPECT_EQ(script.placed_on, std::vector<Ground>{Ground::Footprints});
  EXPECT_TRUE(stored);
  EXPECT_TRUE(script.compactions.empty());
}

struct RelayoutCase {
  std::string name;
  std::map<Ground, std::string> place_errors;
  std::map<bool, std::string> compact_errors;
  bool memory_policy;
  std::vector<Ground> placed_on;
  std::vector<bool> compactions;
  bool moved_resident;
};

TEST(CodePlacementDecision, TensorsMoveOutOfTheCodeElements) {
  // With a memory policy the fixed ground is tried next and transients move first, residents only
  // on retry; without one the immovable ground is used and residents move at once.
  const std::vector<RelayoutCase> cases{
      {"fixed placement, transient moves",
       {{Ground::Footprints, "full"}},
       {},
       true,
       {Ground::Footprints, Ground::Fixed},
       {false},
       false},
      {"fixed placement, resident retry",
       {{Ground::Footprints, "full"}},
       {{false, "no room"}},
       true,
       {Ground::Footprints, Ground::Fixed},
       {false, true},
       true},
      {"immovable placement, resident moves at once",
       {{Ground::Footprints, "full"}, {Ground::Fixed, "full"}},
       {},
       false,
       {Ground::Footprints, Ground::Fixed, Ground::Immovable},
       {true},
       true},
  };
  for (const RelayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    ipu_common::log::ScopedCapture capture;
    Script script;
    script.place_errors = c.place_errors;
    script.compact_errors = c.compact_errors;
    std::optional<std::vector<FakePlacement>> stored;
    const auto decision =
        decide_code_placement<FakePlacement>(script.steps(), ground(c.memory_policy), stored);
    EXPECT_EQ(decision.relayout, RelayoutKind::ExecutablePlacement);
    // A relayout returns no placements; the attempt restarts with the moved tensors and the stored
    // placement.
    EXPECT_TRUE(decision.placements.empty());
    EXPECT_EQ(script.placed_on, c.placed_on);
    EXPECT_EQ(script.compactions, c.compactions);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at(0).ranges, (AddressRanges{{0x60010, 0x60100}, {0x64000, 0x64010}}));
    // The code ranges 0x60010..0x60100 and 0x64000..0x64010 widen to 0x60000..0x68000, and the
    // plan end adds 0x58000..0x5c000.
    EXPECT_EQ(script.cleared, (std::vector<AddressRanges>{{{0x58000, 0x5c000}, {0x60000, 0x68000}}}));
    ASSERT_EQ(capture.find("segmented executable placement requires tensor relayout").size(), 1u);
    const auto moved = capture.find("relocated graph tensors for measured executable images");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(std::get<bool>(*moved[0].field("moved_resident")), c.moved_resident);
    // The logged count is the one the scripted compaction returned for the flag it ran with.
    EXPECT_EQ(std::get<std::uint64_t>(*moved[0].field("moved")), c.moved_resident ? 3u : 2u);
  }
}

TEST(CodePlacementDecision, FailuresOfTheRelayoutPath) {
  // Nothing places the code: the last placement's error.
  Script nowhere;
  // Every ground fails, so the error of the last one tried, the immovable ground, is thrown.
  nowhere.place_errors = {{Ground::Footprints, "E"}, {Ground::Fixed, "F"}, {Ground::Immovable, "I"}};
  std::optional<std::vector<FakePlacement>> stored;
  EXPECT_THAT([&] { decide_code_placement<FakePlacement>(nowhere.steps(), ground(true), stored); },
              ThrowsMessage<RuntimeError>("I"));

  // Resident tensors would have to move but there is no memory policy.
  Script no_policy;
  no_policy.place_errors = {{Ground::Footprints, "E"}};
  // The fixed placement succeeds, but the transient compaction fails, and without a policy there
  // is no resident retry.
  no_policy.compact_errors = {{false, "cannot move transients"}};
  EXPECT_THAT([&] { decide_code_placement<FakePlacement>(no_policy.steps(), ground(false), stored); },
              ThrowsMessage<RuntimeError>("cannot move transients"));
  EXPECT_EQ(no_policy.compactions, std::vector<bool>{false});
  // The placement found stays stored: the failure ends packaging anyway.
  EXPECT_TRUE(stored);

  // The resident retry fails too: its error.
  stored.reset();
  Script retry;
  retry.place_errors = {{Ground::Footprints, "E"}};
  // Both compactions fail, and the resident retry's error is the one reported.
  retry.compact_errors = {{false, "first"}, {true, "second"}};
  EXPECT_THAT([&] { decide_code_placement<FakePlacement>(retry.steps(), ground(true), stored); },
              ThrowsMessage<RuntimeError>("second"));

  // The compaction moved nothing: the first placement error.
  stored.reset();
  Script still;
  still.place_errors = {{Ground::Footprints, "tile 0 needs more"}};
  // Compactions that move nothing count as failures, so the original footprint error is reported.
  still.moved = {{false, 0}, {true, 0}};
  EXPECT_THAT([&] { decide_code_placement<FakePlacement>(still.steps(), ground(true), stored); },
              ThrowsMessage<RuntimeError>("tile 0 needs more"));
}

}  // namespace
}  // namespace ipu_runtime
