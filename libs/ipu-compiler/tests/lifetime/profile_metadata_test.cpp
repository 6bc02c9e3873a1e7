/*
 * Tests discard_profile_metadata, which takes a half-open phase range and, in every compute phase
 * of that range, clears each command's metadata, key values and family. Kernel, alignment, worker
 * count, inputs, arguments, output and tile are kept. Commands whose stripped keys match end up
 * sharing one key object. A command held only by the schedule is edited in place, while one held
 * elsewhere is replaced, so the other holder keeps the original. An optional rename sees each key
 * before stripping, and a range outside the schedule aborts the run.
 */
#include "ipu_compiler/lifetime/profile_metadata.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace ipu_compiler {
namespace {

using namespace lifetime_test;

// Phases: 0 exchange, 1 compute [a, b, c], 2 exchange, 3 compute [shared],
// 4 compute [shared] (outside the stripped range 0..4).
struct Fixture {
  // a and b share kernel gemm_f16, alignment 32 and 6 workers, and differ only in family, values
  // and metadata. After stripping, their keys are equal.
  CommandPtr a = command("gemm_f16", "blocked-gemm", {16, 32, 8}, {{"label", "a"}}, 0);
  CommandPtr b = command("gemm_f16", "gemm-output", {1}, {{"label", "b"}}, 1);
  // c has a different kernel, so its key stays apart.
  CommandPtr c = command("layer_norm_affine_f16", "layer-norm", {}, {{"label", "c"}}, 2);
  // shared sits in phases 3 and 4, one inside range 0..4 and one outside it, and the fixture holds
  // it too.
  CommandPtr shared = command("gemm_f16", "blocked-gemm", {4}, {{"label", "s"}}, 3);
  // Starts with no phases; the constructor appends all five.
  Schedule schedule = make_schedule(4, "");

  Fixture() {
    auto& ps = mutable_phases(schedule);
    ps.push_back(exchange_phase());
    ps.push_back(compute_phase(1, {a, b, c}));
    ps.push_back(exchange_phase());
    ps.push_back(compute_phase(3, {shared}));
    ps.push_back(compute_phase(4, {shared}));
  }
};

TEST(DiscardProfileMetadata, StripsAndSharesEqualKeys) {
  Fixture f;
  // Range 0..4 covers phases 0 to 3 and leaves phase 4 alone.
  discard_profile_metadata(f.schedule, 0, 4);
  const auto& first = commands(phases(f.schedule)[1]);
  ASSERT_EQ(first.size(), 3u);
  for (const auto& cmd : first) {
    EXPECT_TRUE(cmd->metadata.empty());
    EXPECT_TRUE(cmd->key->values.empty());
    EXPECT_EQ(std::string_view(cmd->key->family), "");
  }
  // Kernel, alignment, worker count, inputs, arguments, output and tile stay.
  EXPECT_EQ(std::string_view(first[2]->key->kernel), "layer_norm_affine_f16");
  EXPECT_EQ(first[1]->key->alignment, f.b->key->alignment);
  EXPECT_EQ(first[1]->key->worker_count, f.b->key->worker_count);
  EXPECT_EQ(first[1]->inputs, f.b->inputs);
  EXPECT_EQ(first[1]->arguments, f.b->arguments);
  EXPECT_EQ(first[1]->output, f.b->output);
  EXPECT_EQ(first[1]->tile, f.b->tile);

  // One key object for all gemm_f16 commands of the range.
  const auto& inside = commands(phases(f.schedule)[3]);
  // Pointer equality on keys checks sharing: a, b and the stripped shared end with one key, while
  // c keeps its own.
  EXPECT_EQ(first[0]->key.get(), first[1]->key.get());
  EXPECT_EQ(first[0]->key.get(), inside[0]->key.get());
  EXPECT_NE(first[0]->key.get(), first[2]->key.get());

  // The phase outside the range and the original objects keep their metadata.
  const auto& outside = commands(phases(f.schedule)[4]);
  // Phase 4 still holds the fixture's object. Phase 3 got a new command because the fixture also
  // holds that one.
  EXPECT_EQ(outside[0].get(), f.shared.get());
  EXPECT_NE(inside[0].get(), f.shared.get());
  EXPECT_EQ(f.shared->metadata.at("label"), "s");
  EXPECT_EQ(f.shared->key->values.size(), 1u);
  EXPECT_EQ(std::string_view(f.a->key->family), "blocked-gemm");
}

TEST(DiscardProfileMetadata, KeysDifferingInKeptFieldsStayApart) {
  Schedule schedule = make_schedule(4, "");
  CommandPtr x = command("gemm_f16", "blocked-gemm", {}, {}, 0);
  // Only alignment differs, 8 against the default 32. Alignment is a kept field, so the keys must
  // not merge.
  CommandPtr y = command("gemm_f16", "blocked-gemm", {}, {}, 0, /*alignment=*/8);
  mutable_phases(schedule).push_back(compute_phase(0, {x, y}));
  discard_profile_metadata(schedule, 0, 1);
  const auto& cmds = commands(phases(schedule)[0]);
  EXPECT_NE(cmds[0]->key.get(), cmds[1]->key.get());
}

TEST(DiscardProfileMetadata, CopiedScheduleIsUnaffected) {
  Fixture f;
  const Schedule copy = f.schedule;
  // Range 1..5 covers phases 1, 3 and 4, and the copy's commands in all three must keep their
  // metadata.
  discard_profile_metadata(f.schedule, 1, 5);
  for (std::size_t p : {1, 3, 4}) {
    for (const auto& cmd : commands(phases(copy)[p])) EXPECT_FALSE(cmd->metadata.empty());
  }
}

TEST(DiscardProfileMetadata, EmptyRangeChangesNothing) {
  Fixture f;
  // 5..5 starts at the phase count and 1..1 is empty. Both are accepted, and phase 1's first
  // command stays the original object.
  discard_profile_metadata(f.schedule, 5, 5);
  discard_profile_metadata(f.schedule, 1, 1);
  EXPECT_EQ(commands(phases(f.schedule)[1])[0].get(), f.a.get());
}

// Renaming in the same pass sees each key as it was (values included);
// commands that only the schedule holds are stripped in place, while a
// command held elsewhere too is replaced and the other holder keeps it.
TEST(DiscardProfileMetadata, RenamesInTheSamePassAndEditsUnsharedCommandsInPlace) {
  Schedule schedule = make_schedule(4, "");
  const CommandPtr held = command("gemm_f16", "blocked-gemm", {16, 32, 8}, {{"label", "held"}}, 1);
  mutable_phases(schedule).push_back(compute_phase(0, {command("gemm_f16", "blocked-gemm", {16, 32, 8},
                                                                {{"label", "own"}}, 0),
                                                        held, command("layer_norm", "", {}, {}, 2)}));
  // Keeps the address of the schedule-only command so the test can check that it is edited in
  // place.
  const KernelCommand* own = commands(phases(schedule)[0])[0].get();
  // Reads values.at(0), so it only works if rename runs before values are cleared. For any other
  // kernel it returns nullopt, and that kernel keeps its name.
  const KernelRename rename = [](const SpecializationKey& key) -> std::optional<std::string> {
    if (key.kernel != "gemm_f16") return std::nullopt;
    return fmt::format("gemm_f16_rows_{}", key.values.at(0));
  };
  discard_profile_metadata(schedule, 0, 1, rename);

  const auto& cmds = commands(phases(schedule)[0]);
  // own, held only by the schedule, keeps its address. held is swapped for a new command.
  EXPECT_EQ(cmds[0].get(), own);
  EXPECT_NE(cmds[1].get(), held.get());
  for (std::size_t i : {0, 1}) {
    EXPECT_EQ(std::string_view(cmds[i]->key->kernel), "gemm_f16_rows_16");
    EXPECT_TRUE(cmds[i]->key->values.empty());
    EXPECT_TRUE(cmds[i]->metadata.empty());
  }
  // After stripping, both renamed keys are equal and share one object.
  EXPECT_EQ(cmds[0]->key.get(), cmds[1]->key.get());
  EXPECT_EQ(std::string_view(cmds[2]->key->kernel), "layer_norm");
  EXPECT_EQ(std::string_view(held->key->kernel), "gemm_f16");
  EXPECT_EQ(held->metadata.at("label"), "held");
}

TEST(DiscardProfileMetadataDeathTest, RangeOutsideTheScheduleStopsTheRun) {
  Fixture f;
  // End 6 passes the five phases, and 3..2 runs backwards. Both abort with the range in the
  // message.
  EXPECT_DEATH(discard_profile_metadata(f.schedule, 0, 6), "profile metadata range 0..6");
  EXPECT_DEATH(discard_profile_metadata(f.schedule, 3, 2), "profile metadata range 3..2");
}

}  // namespace
}  // namespace ipu_compiler
