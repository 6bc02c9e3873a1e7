/*
 * Tests the helpers that describe exchange and idle steps for profiling. `append_exchange_profile`
 * adds a sync step and an exchange step for the lowered exchange at a given index and sets that
 * step's marker. `exchange_profile_step` builds one exchange step. `idle_compute_profile_step`
 * describes a tile with nothing to do in a compute phase, and `profile_metadata` formats values.
 * Names and `next_` entries come from the compute phase that follows the exchange. Transfer
 * metadata counts only the tile's own sends and receives, and the filter flag drops the
 * per-transfer entries.
 */
#include "ipu_runtime/profile/profile_steps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "profile_fixture.hpp"

namespace ipu_runtime {
namespace {

using namespace profile_fixture;
using ipu_package::ProfileMetadata;
using ipu_package::ProfileStepKind;
using ::testing::ElementsAre;

// What the append call filled in: the profile steps, including any placeholders put there first,
// and one marker per lowered step.
struct Appended {
  std::vector<ipu_package::ProfileStep> steps;
  SampleMarkers markers;
};

// `already` default steps come first, so the new steps' slots start at that count. The index
// passed is the program's last lowered step; `filter` is handed through as the per-transfer
// filter.
Appended append(const ipu_compiler::Schedule& schedule, ipu_compiler::LoweredTileProgram program, bool filter,
                std::size_t already = 0) {
  Appended out{.steps = std::vector<ipu_package::ProfileStep>(already),
               .markers = SampleMarkers(program.steps.size())};
  append_exchange_profile(schedule, program, out.steps, out.markers, program.steps.size() - 1, filter);
  return out;
}

// Tile 0 neither sends nor receives, so all counts are 0, but its program `{7}` is not the idle
// program and it stays active. Slots 2 and 3 follow the two placeholders, `third_index` carries
// epoch 3, and the step's marker becomes {1, 1}.
TEST(ExchangeProfileTest, SilentTileGetsSyncAndExchangeWithZeroCounts) {
  const auto s = schedule({exchange({transfer(5, 64, 1, 2)})});
  const auto out = append(s, {.steps = {exchange_step(0, {7}, 3)}, .tile = 0}, false, 2);
  ASSERT_EQ(out.steps.size(), 4u);
  const auto& sync = out.steps[2];
  const auto& step = out.steps[3];
  EXPECT_EQ(sync.name, "sync before exchange phase 0");
  EXPECT_EQ(sync.kind, ProfileStepKind::Sync);
  EXPECT_EQ(sync.slot, 2u);
  EXPECT_EQ(sync.third_index, 3u);
  EXPECT_EQ(sync.metadata, (std::vector<ProfileMetadata>{{"active", "true"}}));
  EXPECT_EQ(step.name, "exchange phase 0");
  EXPECT_EQ(step.kind, ProfileStepKind::Exchange);
  EXPECT_EQ(step.slot, 3u);
  EXPECT_EQ(step.third_index, 3u);
  EXPECT_TRUE(step.detail.empty());
  EXPECT_EQ(step.metadata, (std::vector<ProfileMetadata>{{"active", "true"},
                                                         {"send_count", "0"},
                                                         {"receive_count", "0"},
                                                         {"send_bytes", "0"},
                                                         {"receive_bytes", "0"}}));
  EXPECT_EQ(out.markers[0], (SampleMarker{1, 1}));
}

// Tile 1 sends tensors 11 and 13, listed in schedule order with 256 + 512 = 768 bytes, and
// receives 12 (100 bytes). The `next_` entries copy the following command's kernel, role and
// metadata except the label. The sync step keeps fewer entries, and the filter drops only the send
// and receive lists.
TEST(ExchangeProfileTest, ListsTransfersInOrderAndThePhaseFilterDropsThem) {
  const auto s =
      schedule({exchange({transfer(11, 256, 1, 3), transfer(12, 100, 2, 1), transfer(13, 512, 1, 0)}),
                compute(1, {{.tile = 1,
                             .kernel = "gemm",
                             .family = "blocked-gemm",
                             .metadata = {{"label", "qkv"}, {"layer", "3"}, {"stage", "a"}}}})});
  const auto full = append(s, {.steps = {exchange_step(0)}, .tile = 1}, false);
  EXPECT_EQ(full.steps[1].name, "exchange for gemm (blocked-gemm)");
  EXPECT_EQ(full.steps[1].metadata,
            (std::vector<ProfileMetadata>{{"active", "true"},
                                          {"send_count", "2"},
                                          {"receive_count", "1"},
                                          {"send_bytes", "768"},
                                          {"receive_bytes", "100"},
                                          {"send_0", "tensor=11,destination_tile=3,bytes=256"},
                                          {"send_1", "tensor=13,destination_tile=0,bytes=512"},
                                          {"receive_0", "tensor=12,source_tile=2,bytes=100"},
                                          {"next_kernel", "gemm"},
                                          {"next_role", "blocked-gemm"},
                                          {"next_layer", "3"},
                                          {"next_stage", "a"}}));
  EXPECT_EQ(full.steps[0].name, "sync before exchange for gemm (blocked-gemm)");
  EXPECT_THAT(keys(full.steps[0]), ElementsAre("active", "next_kernel", "next_role", "next_layer"));
  EXPECT_EQ(value(full.steps[0], "next_layer"), "3");

  const auto filtered = append(s, {.steps = {exchange_step(0)}, .tile = 1}, true);
  EXPECT_THAT(keys(filtered.steps[1]),
              ElementsAre("active", "send_count", "receive_count", "send_bytes", "receive_bytes",
                          "next_kernel", "next_role", "next_layer", "next_stage"));
  EXPECT_EQ(value(filtered.steps[1], "send_bytes"), "768");
}

TEST(ExchangeProfileTest, NamesFollowThePhaseAfterTheExchange) {
  const auto s = schedule({exchange(), exchange(),
                           compute(2, {{.tile = 2, .kernel = "first", .family = "r1"},
                                       {.tile = 3, .kernel = "second", .family = "r2"}})});
  // Phase 0 is followed by another exchange, so no command follows, and the name and keys carry no
  // `next_` part.
  EXPECT_EQ(exchange_profile_step(s, 0, 0, 0, 0, true).name, "exchange phase 0");
  EXPECT_THAT(keys(exchange_profile_step(s, 0, 0, 0, 0, true)),
              ::testing::Not(::testing::Contains("next_kernel")));
  // The tile runs nothing in phase 2: named after the phase's first command.
  EXPECT_EQ(exchange_profile_step(s, 0, 0, 1, 0, true).name, "exchange for first (r1)");
  EXPECT_EQ(exchange_profile_step(s, 3, 0, 1, 0, true).name, "exchange for second (r2)");
  // Last phase: nothing follows.
  EXPECT_EQ(exchange_profile_step(s, 0, 0, 2, 0, true).name, "exchange phase 2");
}

// Only the exact idle-tile program makes a tile inactive; an empty program still counts as active.
TEST(ExchangeProfileTest, IdleTileProgramIsInactive) {
  const auto s = schedule({exchange()});
  const std::vector<std::uint32_t> idle(std::begin(ipu_compiler::kIdleExchangeProgram),
                                        std::end(ipu_compiler::kIdleExchangeProgram));
  EXPECT_EQ(value(append(s, {.steps = {exchange_step(0, idle)}}, false).steps[1], "active"), "false");
  EXPECT_EQ(value(append(s, {.steps = {exchange_step(0, {})}}, false).steps[0], "active"), "true");
}

// The name and the `scheduled_` entries come from the phase's first command, with the shape joined
// from its values. Only metadata every command shares with equal values is kept, so `layer` and
// `z` stay while `label` and `part` differ and drop. The second and third arguments are slot and
// operation, the fourth the phase.
TEST(IdleProfileTest, SharedMetadataOfThePhaseWithoutLabels) {
  const auto s =
      schedule({compute(0, {{.tile = 1,
                             .kernel = "ln",
                             .family = "layer-norm",
                             .values = {64, 128},
                             .metadata = {{"label", "a"}, {"layer", "3"}, {"part", "x"}, {"z", "1"}}},
                            {.tile = 2,
                             .kernel = "ln",
                             .family = "layer-norm",
                             .metadata = {{"label", "b"}, {"layer", "3"}, {"part", "y"}, {"z", "1"}}}}),
                compute(1)});
  const auto step = idle_compute_profile_step(s, 4, 0, 0);
  EXPECT_EQ(step.name, "idle during ln (layer-norm)");
  EXPECT_EQ(step.kind, ProfileStepKind::Idle);
  EXPECT_EQ(step.slot, 4u);
  EXPECT_EQ(step.metadata, (std::vector<ProfileMetadata>{{"active", "false"},
                                                         {"scheduled_kernel", "ln"},
                                                         {"scheduled_role", "layer-norm"},
                                                         {"scheduled_shape", "64x128"},
                                                         {"layer", "3"},
                                                         {"z", "1"}}));
  // A compute phase with no commands falls back to naming by the given operation number and keeps
  // only the `active` entry.
  const auto empty = idle_compute_profile_step(s, 0, 17, 1);
  EXPECT_EQ(empty.name, "idle compute op 17");
  EXPECT_EQ(empty.phase, 1u);
  EXPECT_EQ(empty.metadata, (std::vector<ProfileMetadata>{{"active", "false"}}));
}

// Integers of every width are written in decimal, so a `std::uint8_t` 7 prints as "7" and not as a
// character, and the largest 64-bit value prints in full. Text is copied as it is.
TEST(ProfileMetadataTest, IntegersInDecimalTextsCopied) {
  EXPECT_EQ(profile_metadata("a", std::uint64_t{18446744073709551615u}),
            (ProfileMetadata{"a", "18446744073709551615"}));
  EXPECT_EQ(profile_metadata("b", std::uint8_t{7}), (ProfileMetadata{"b", "7"}));
  EXPECT_EQ(profile_metadata("c", "text"), (ProfileMetadata{"c", "text"}));
}

}  // namespace
}  // namespace ipu_runtime
