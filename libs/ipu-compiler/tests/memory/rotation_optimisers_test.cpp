/*
 * Tests two optimizers that rework a recorded repeated-resident placement. The coordinate descent
 * re-picks each GEMM's rotation and each owner's tile; the global rotation shifts every decision
 * by one tile offset. Each test records decisions with record_into and then pushes the instance's
 * permanent allocations after the returned allocation base, so they count as the instance's bytes.
 * It then runs an optimizer with per-tile reserves and checks the rotation signature, the per-tile
 * slack (capacity minus load) and the logged selection event. Further tests check that malformed
 * requests, incomplete decisions, overflows and out-of-range owner tiles are refused, and that the
 * signature survives refused runs.
 */
#include <gtest/gtest.h>

#include "ipu_common/log.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "schedule_fixture.hpp"

namespace ipu_compiler {
namespace {

using memory_test::make_schedule;
using memory_test::policy_with;
using memory_test::push_permanent;
using test_support::expect_memory_error;

// Every decision shares this placement key; the tests vary only the bytes and the rotation.
const ResidentPlacementKey kKey{64, 64, 64, 16, 16, 16, 4, 0x1000, 0x2000, GemmDataType::F16};
// The single owner identity used for every recorded owner tile.
const ResidentOwnerKey kOwner{ResidentOwnerKind::AffineLayerNorm, 2};

// A resident region of `capacity` bytes from 0x1000; the transient region lies elsewhere.
MemoryPolicy policy_of_capacity(std::uint32_t capacity) {
  // The resident region's size is the capacity the optimizers report: policy_of_capacity(10) logs
  // capacity 10.
  return policy_with({{0x1000, 0x1000 + capacity, true}}, {{0x100000, 0x200000, false}});
}

// Records one GEMM decision per entry of `gemm_bytes` and one owner per tile
// of `owner_tiles` into `placement`, returning the allocation base.
std::size_t record_into(ResidentPlacementTemplate& placement, const Schedule& schedule,
                        const std::vector<std::pair<std::vector<std::uint64_t>, std::uint16_t>>& gemms,
                        const std::vector<std::uint16_t>& owner_tiles, std::size_t instances) {
  // Recording always uses a 0x100-byte policy; each test builds its own policy, with the capacity
  // it checks, for the optimizer run.
  const auto recording = policy_of_capacity(0x100).record_resident_placement(placement, schedule, instances);
  const auto& session = *recording.placement_session;
  // Each entry takes the next GEMM index, so decisions are recorded in order and appear in that
  // order in the rotation signature, ahead of the owners.
  for (const auto& [bytes, rotation] : gemms) {
    session.record_gemm_decision(session.take_gemm_index(), bytes, kKey, rotation);
  }
  // The tile count is the schedule's own, so these owners always lie inside the schedule.
  for (auto tile : owner_tiles)
    recording.select_repeated_resident_owner(kOwner, memory_test::tile_count(schedule), tile);
  // The base is the number of allocations before the test pushes the instance's records, which is
  // why tests push weights after calling this.
  return session.allocation_base();
}

// Two instances of 3 bytes land on the rotated tile, 6 in all. Rotation 0 adds them to the reserve
// of 8: load 14, squares 196. Any other rotation gives loads 8 and 6: maximum 8, squares 64 + 36 =
// 100.
TEST(CoordinateDescent, MovesAGemmOffTheReservedTile) {
  auto schedule = make_schedule(4);
  ResidentPlacementTemplate placement;
  const auto a = record_into(placement, schedule, {{{3, 0, 0, 0}, 0}}, {}, 2);
  push_permanent(schedule, 0, 0x1000, 3);  // the recorded instance's weights: R = G

  const auto policy = policy_of_capacity(100);
  // Slack is 100 minus each tile's load, so rotation 1 leaves tile 0 with 92 and tile 1 with 94.
  const auto slack = policy.optimize_repeated_resident_placement(placement, schedule, a, 2, {8, 0, 0, 0});
  // Rotation 0 costs (14, 196); rotations 1..3 each cost (8, 100): the lowest wins.
  EXPECT_EQ(placement.rotation_signature(), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(slack, (std::vector<std::int64_t>{100 - 8, 100 - 6, 100, 100}));
}

// Ties do not move a decision: a rotation is left only for a strictly lower cost, unlike the first
// test, where 0 is worse than 1.
TEST(CoordinateDescent, ADecisionAlreadyAtABestValueStays) {
  // The same load recorded at rotation 3: rotations 1 and 2 cost as much, so 3 stays.
  auto schedule = make_schedule(4);
  ResidentPlacementTemplate placement;
  const auto a = record_into(placement, schedule, {{{3, 0, 0, 0}, 3}}, {}, 2);
  push_permanent(schedule, 3, 0x1000, 3);
  const auto slack =
      policy_of_capacity(100).optimize_repeated_resident_placement(placement, schedule, a, 2, {8, 0, 0, 0});
  EXPECT_EQ(placement.rotation_signature(), (std::vector<std::uint16_t>{3}));
  // Tile 0 keeps only the reserve (100 - 8) and tile 3 the two copies (100 - 6).
  EXPECT_EQ(slack, (std::vector<std::int64_t>{92, 100, 100, 94}));
}

TEST(CoordinateDescent, SpreadsOwnersAndGemmsTogether) {
  // Two GEMMs whose bytes sit on tile 0, one owner; n = 1 puts every owner copy
  // on its own tile.
  auto schedule = make_schedule(4);
  ResidentPlacementTemplate placement;
  const auto a = record_into(placement, schedule, {{{4, 0, 0, 0}, 0}, {{4, 0, 0, 0}, 0}}, {0}, 1);
  // The 10 bytes on tile 0 cover both GEMMs and the owner, so every recorded byte is backed by the
  // instance.
  push_permanent(schedule, 0, 0x1000, 10);  // 4 + 4 + the owner's 2

  const auto slack =
      policy_of_capacity(100).optimize_repeated_resident_placement(placement, schedule, a, 1, {0, 0, 0, 0});
  // The first GEMM moves to rotation 1, the second to 2 (3 costs the same and
  // is later); the owner stays on tile 0, as tile 3 would cost the same.
  const auto signature = placement.rotation_signature();
  ASSERT_EQ(signature.size(), 3u);
  // Rebuild the per-tile load from the signature (two GEMMs of 4 bytes, one owner of 2) to check
  // slack against it.
  std::vector<std::uint64_t> load(4, 0);
  load[signature[0]] += 4;
  load[signature[1]] += 4;
  load[signature[2]] += 2;
  EXPECT_EQ(*std::max_element(load.begin(), load.end()), 4u);
  for (std::size_t t = 0; t < 4; ++t) EXPECT_EQ(slack[t], 100 - static_cast<std::int64_t>(load[t]));
  EXPECT_EQ(signature, (std::vector<std::uint16_t>{1, 2, 0}));
}

TEST(CoordinateDescent, OwnerCopiesFollowTheInstanceOffsets) {
  // n = 2 over 4 tiles: an owner on tile s has copies on s and s + 2.
  auto schedule = make_schedule(4);
  ResidentPlacementTemplate placement;
  const auto a = record_into(placement, schedule, {{{0, 0, 0, 0}, 0}}, {0}, 2);
  // The owner's 2 bytes are copied to both instance tiles.
  push_permanent(schedule, 0, 0x1000, 2);
  const auto slack =
      policy_of_capacity(50).optimize_repeated_resident_placement(placement, schedule, a, 2, {5, 0, 5, 0});
  EXPECT_EQ(placement.rotation_signature(), (std::vector<std::uint16_t>{0, 1}));
  EXPECT_EQ(slack, (std::vector<std::int64_t>{45, 48, 45, 48}));
}

TEST(RotationOptimisers, RefuseInvalidRequestsAndIncompleteDecisions) {
  auto schedule = make_schedule(4);
  ResidentPlacementTemplate placement;
  const auto policy = policy_of_capacity(100);
  const std::vector<std::uint64_t> zeros(4, 0);

  // Each factory returns a thunk that copies its arguments, because they die when the factory
  // returns, and reaches the shared placement, schedule and policy by reference.
  auto descent = [&](std::size_t a, std::size_t n, std::vector<std::uint64_t> reserve) {
    return [&, a, n, reserve] {
      policy.optimize_repeated_resident_placement(placement, schedule, a, n, reserve);
    };
  };
  auto global = [&](std::size_t a, std::size_t n, std::vector<std::uint64_t> fixed,
                    std::vector<std::uint64_t> st, std::vector<std::uint64_t> rt,
                    std::vector<std::uint64_t> rotating) {
    return [&, a, n, fixed, st, rt, rotating] {
      policy.optimize_repeated_resident_global_rotation_with_transients(placement, schedule, a, n, fixed, st,
                                                                        rt, rotating);
    };
  };
  const std::vector<std::uint64_t> three(3, 0);
  // These cases are an allocation base past the empty schedule's records, zero instances, and a
  // reserve one tile short.
  for (auto run : {descent(1, 1, zeros), descent(0, 0, zeros), descent(0, 1, three)}) {
    expect_memory_error(run, "SRAM allocation failed: invalid repeated resident-placement optimization");
  }
  // Each per-tile vector of the transient form is checked for length on its own, as are the base
  // and the instance count.
  for (auto run : {global(1, 1, zeros, zeros, zeros, zeros), global(0, 0, zeros, zeros, zeros, zeros),
                   global(0, 1, three, zeros, zeros, zeros), global(0, 1, zeros, three, zeros, zeros),
                   global(0, 1, zeros, zeros, three, zeros), global(0, 1, zeros, zeros, zeros, three)}) {
    expect_memory_error(run,
                        "SRAM allocation failed: invalid repeated resident global-rotation optimization");
  }
  // A schedule with no tiles is refused even with a matching empty reserve.
  auto empty_tiles = make_schedule(0);
  expect_memory_error([&] { policy.optimize_repeated_resident_placement(placement, empty_tiles, 0, 1, {}); },
                      "SRAM allocation failed: invalid repeated resident-placement optimization");

  // No GEMM decision (owners only), then a per-tile list one entry short.
  record_into(placement, schedule, {}, {1}, 1);
  expect_memory_error(
      descent(0, 1, zeros),
      "SRAM allocation failed: repeated resident-placement optimization has no complete decisions");
  expect_memory_error(
      global(0, 1, zeros, zeros, zeros, zeros),
      "SRAM allocation failed: global-rotation optimization has no complete placement decisions");
  // The GEMM's byte list has 3 entries for a 4-tile schedule, which also counts as incomplete.
  record_into(placement, schedule, {{{1, 1, 1}, 2}}, {1}, 1);
  expect_memory_error(
      descent(0, 1, zeros),
      "SRAM allocation failed: repeated resident-placement optimization has no complete decisions");
  expect_memory_error(
      global(0, 1, zeros, zeros, zeros, zeros),
      "SRAM allocation failed: global-rotation optimization has no complete placement decisions");
  // The signature still shows the second recording (GEMM rotation 2, owner tile 1) after the
  // refused runs.
  EXPECT_EQ(placement.rotation_signature(), (std::vector<std::uint16_t>{2, 1}));
}

TEST(RotationOptimisers, RecordedBytesMustBeHeldByTheInstance) {
  auto schedule = make_schedule(4);
  ResidentPlacementTemplate placement;
  // The decision says 3 bytes sit on tile 0 and rotates them to tile 1.
  const auto a = record_into(placement, schedule, {{{3, 0, 0, 0}, 1}}, {}, 1);
  push_permanent(schedule, 1, 0x1000, 2);  // the instance holds only 2 of the 3 governed bytes on tile 1
  const auto policy = policy_of_capacity(100);
  const std::vector<std::uint64_t> zeros(4, 0);
  // Both optimizers compare recorded bytes with the instance's storage before searching, and raise
  // the same error.
  expect_memory_error(
      [&] { policy.optimize_repeated_resident_placement(placement, schedule, a, 1, zeros); },
      "SRAM allocation failed: recorded resident-placement bytes exceed probe resident storage");
  expect_memory_error(
      [&] { policy.optimize_repeated_resident_global_rotation(placement, schedule, a, 1, zeros, zeros); },
      "SRAM allocation failed: recorded resident-placement bytes exceed probe resident storage");
  // The refused runs leave rotation 1 as recorded.
  EXPECT_EQ(placement.rotation_signature(), (std::vector<std::uint16_t>{1}));
}

TEST(RotationOptimisers, AnOwnerTileOutsideTheScheduleStopsTheRun) {
  // The owner was recorded against 8 tiles; the schedule has 4.
  auto schedule = make_schedule(4);
  ResidentPlacementTemplate placement;
  const auto recording = policy_of_capacity(0x100).record_resident_placement(placement, schedule, 1);
  const auto& session = *recording.placement_session;
  // No allocations were pushed, so the allocation base is 0, as passed below.
  session.record_gemm_decision(session.take_gemm_index(), std::vector<std::uint64_t>{0, 0, 0, 0}, kKey, 0);
  // Recording accepts tile 6 because it is checked against the passed count 8, not the schedule.
  recording.select_repeated_resident_owner(kOwner, 8, 6);
  const auto policy = policy_of_capacity(100);
  const std::vector<std::uint64_t> zeros(4, 0);
  // The out-of-range tile aborts the process instead of raising a memory error.
  EXPECT_DEATH((void)policy.optimize_repeated_resident_placement(placement, schedule, 0, 1, zeros),
               "tile 6 lies outside the schedule's 4 tiles");
  EXPECT_DEATH(
      (void)policy.optimize_repeated_resident_global_rotation(placement, schedule, 0, 1, zeros, zeros),
      "tile 6 lies outside");
}

TEST(CoordinateDescent, OverflowsAreReported) {
  auto schedule = make_schedule(4);
  ResidentPlacementTemplate placement;
  const auto a = record_into(placement, schedule, {{{0, 0, 0, 0}, 0}}, {}, 1);
  const auto policy = policy_of_capacity(100);
  expect_memory_error(
      [&] {
        // Capacity 100 minus a load of UINT64_MAX cannot be held in a signed 64-bit slack.
        policy.optimize_repeated_resident_placement(placement, schedule, a, 1, {UINT64_MAX, 0, 0, 0});
      },
      "SRAM allocation failed: optimized repeated-placement slack exceeds i64");

  // An owner's bytes added to a nearly full reserve.
  ResidentPlacementTemplate with_owner;
  // The owner's 2 bytes are pushed on tile 3 after recording, as the instance's storage.
  const auto b = record_into(with_owner, schedule, {{{0, 0, 0, 0}, 0}}, {3}, 1);
  push_permanent(schedule, 3, 0x1000, 2);
  expect_memory_error(
      [&] {
        // UINT64_MAX - 1 plus the owner's 2 bytes wraps, and is caught before any slack is
        // computed.
        policy.optimize_repeated_resident_placement(with_owner, schedule, b, 1, {0, 0, 0, UINT64_MAX - 1});
      },
      "SRAM allocation failed: resident owner distribution byte count overflow");
  // So many instances that spreading the owner overflows the tile index.
  expect_memory_error(
      [&] {
        // With 2^63 instances the offsets of the owner's copies overflow the index type.
        policy.optimize_repeated_resident_placement(with_owner, schedule, b, std::size_t{1} << 63,
                                                    {0, 0, 0, 0});
      },
      "SRAM allocation failed: resident owner distribution index overflow");
  // Both refused runs leave the GEMM at rotation 0 and the owner on tile 3.
  EXPECT_EQ(with_owner.rotation_signature(), (std::vector<std::uint16_t>{0, 3}));
}

TEST(GlobalRotation, SelectsTheLowestOffsetThatLeavesPackingRoom) {
  auto schedule = make_schedule(4);
  // Pushed before recording, these 5 bytes sit below the allocation base, and no offset moves
  // them.
  push_permanent(schedule, 0, 0x1000, 5);  // outside the repeated layer
  ResidentPlacementTemplate placement;
  const auto a = record_into(placement, schedule, {{{3, 0, 0, 0}, 0}}, {}, 1);
  push_permanent(schedule, 0, 0x1005, 3);  // the recorded GEMM's weights

  ipu_common::log::ScopedCapture capture;
  const std::vector<std::uint64_t> zeros(4, 0);
  // The logged packing limit is capacity minus headroom: 10 - 3 = 7. Offset 0 puts 8 bytes on tile
  // 0, above 7. Offsets 1 to 3 peak at 5, so 3 offsets pass packing, and all 4 fit within capacity
  // 10. The lowest passing offset, 1, wins.
  const auto slack = policy_of_capacity(10).optimize_repeated_resident_global_rotation(placement, schedule, a,
                                                                                       1, zeros, zeros);
  EXPECT_EQ(slack, (std::vector<std::int64_t>{5, 7, 10, 10}));
  EXPECT_EQ(placement.rotation_signature(), (std::vector<std::uint16_t>{1}));

  const auto events = capture.find("selected repeated resident global rotation");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(event.level, ipu_common::log::Level::Info);
  EXPECT_EQ(event.target, "ipu_compiler::placement");
  // The event's fields are checked in this order as well as by value.
  const std::pair<const char*, std::uint64_t> fields[] = {
      {"capacity", 10},
      {"packing_headroom", 3},
      {"resident_packing_limit", 7},
      {"packing_feasible_offsets", 3},
      {"resident_feasible_offsets", 4},
      {"selected_offset", 1},
      {"selected_working_maximum", 5},
      {"selected_combined_maximum", 5},
  };
  ASSERT_EQ(event.fields.size(), std::size(fields));
  for (std::size_t i = 0; i < std::size(fields); ++i) {
    EXPECT_EQ(event.fields[i].name, fields[i].first);
    EXPECT_EQ(event.fields[i].value, ipu_common::log::FieldValue(fields[i].second)) << fields[i].first;
  }
}

TEST(GlobalRotation, OffsetMovesOwnersAndTheRepeatedTransientProfile) {
  // A GEMM whose byte lands on tile 0 and an owner on tile 1; a static
  // transient peak on tile 3 and a repeated one on tile 0. The offset moves the
  // decisions and the repeated profile; a tile counts the larger of the two
  // transient peaks, so moving the repeated peak onto the static one is best.
  auto schedule = make_schedule(4);
  ResidentPlacementTemplate placement;
  const auto a = record_into(placement, schedule, {{{1, 0, 0, 0}, 0}}, {1}, 1);
  push_permanent(schedule, 0, 0x1000, 1);
  push_permanent(schedule, 1, 0x1001, 2);

  ipu_common::log::ScopedCapture capture;
  // The last four vectors are fixed, static transient, repeated transient and rotating bytes.
  const auto slack = policy_of_capacity(100).optimize_repeated_resident_global_rotation_with_transients(
      placement, schedule, a, 1, {0, 0, 0, 0}, {0, 0, 0, 9}, {9, 0, 0, 0}, {0, 0, 0, 0});
  // Offsets 0, 1 and 3 reach 10 at most (offset 2 reaches 11); offset 3 has
  // the smallest sum of squares (100 + 4).
  EXPECT_EQ(placement.rotation_signature(), (std::vector<std::uint16_t>{3, 0}));
  // Slack counts only resident bytes, not transient peaks: {100 - 2, 100, 100, 100 - 1}.
  EXPECT_EQ(slack, (std::vector<std::int64_t>{98, 100, 100, 90}));
  const auto events = capture.find("selected repeated resident global rotation");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(*event.field("selected_offset"), ipu_common::log::FieldValue(std::uint64_t{3}));
  EXPECT_EQ(*event.field("selected_working_maximum"), ipu_common::log::FieldValue(std::uint64_t{10}));
}

TEST(GlobalRotation, FallsBackWhenNoOffsetFits) {
  auto schedule = make_schedule(2);
  ResidentPlacementTemplate placement;
  const auto a = record_into(placement, schedule, {{{6, 0}, 0}}, {}, 2);
  push_permanent(schedule, 0, 0x1000, 6);
  ipu_common::log::ScopedCapture capture;
  // Capacity 10, two instances of 6 bytes on one tile, a reserve of 4 on tile 1.
  const auto slack = policy_of_capacity(10).optimize_repeated_resident_global_rotation(placement, schedule, a,
                                                                                       2, {0, 4}, {0, 0});
  EXPECT_EQ(placement.rotation_signature(), (std::vector<std::uint16_t>{0}));
  // The slack goes negative: 10 - 12 = -2 on tile 0.
  EXPECT_EQ(slack, (std::vector<std::int64_t>{-2, 6}));
  const auto events = capture.find("selected repeated resident global rotation");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(*event.field("packing_feasible_offsets"), ipu_common::log::FieldValue(std::uint64_t{0}));
  EXPECT_EQ(*event.field("resident_feasible_offsets"), ipu_common::log::FieldValue(std::uint64_t{0}));
}

TEST(GlobalRotation, AnAllocationFillingTheCapacityLeavesNoPackingRoom) {
  auto schedule = make_schedule(2);
  ResidentPlacementTemplate placement;
  const auto a = record_into(placement, schedule, {{{0, 0}, 0}}, {}, 1);
  push_permanent(schedule, 0, 0x1000, 0x20);  // overlaps the whole 0x10-byte resident region
  ipu_common::log::ScopedCapture capture;
  // Its bytes are ungoverned, so every offset carries them on tile 0.
  const auto slack = policy_of_capacity(0x10).optimize_repeated_resident_global_rotation(
      placement, schedule, a, 1, {0, 0}, {0, 0});
  const auto events = capture.find("selected repeated resident global rotation");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(*event.field("packing_headroom"), ipu_common::log::FieldValue(std::uint64_t{0x10}));
  // Headroom equals the capacity, so the limit is 0x10 - 0x10 = 0 and no offset can pass packing.
  EXPECT_EQ(*event.field("resident_packing_limit"), ipu_common::log::FieldValue(std::uint64_t{0}));
  EXPECT_EQ(*event.field("packing_feasible_offsets"), ipu_common::log::FieldValue(std::uint64_t{0}));
  EXPECT_EQ(slack, (std::vector<std::int64_t>{0, 0x10}));
}

}  // namespace
}  // namespace ipu_compiler
