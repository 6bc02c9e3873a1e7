/*
 * Tests the placement session a MemoryPolicy carries while recording or replaying a repeated
 * layer. record_resident_placement empties a ResidentPlacementTemplate and attaches a Record
 * session. Callers then take GEMM indexes, record each GEMM's per-tile bytes, key and rotation,
 * and select owner tiles, all in cursor order. Replay sessions over that template return the
 * recorded rotations unchanged, shift owner tiles per instance, and check that keys match. Copies
 * of a policy share cursors and lists, and finish_resident_placement compares what a session
 * consumed with what was recorded.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "ipu_common/parallel.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_exchange/topology.hpp"
#include "memory/decision_list.hpp"
#include "schedule_fixture.hpp"

namespace ipu_compiler {
namespace {

using memory_test::make_schedule;
using memory_test::policy_with;
using memory_test::push_permanent;
using test_support::expect_memory_error;

// The GEMM dimensions are fixed. Only rows and the data type vary, so rows tells different GEMMs'
// keys apart.
ResidentPlacementKey gemm_key(std::uint16_t rows, GemmDataType type = GemmDataType::F16) {
  return ResidentPlacementKey{rows, 1152, 4304, 64, 64, 16, 1472, 0x88000, 0xE7BB0, type};
}

// One owner key used throughout. Replay refuses a different key at the same index.
const ResidentOwnerKey kLayerNorm{ResidentOwnerKind::AffineLayerNorm, 3072};

// Records GEMMs with the given rotations and owners on the given tiles.
void record(const MemoryPolicy& recording, const std::vector<std::uint16_t>& rotations,
            const std::vector<std::uint16_t>& owner_tiles, std::uint16_t tiles) {
  const auto& session = *recording.placement_session;
  for (std::size_t g = 0; g < rotations.size(); ++g) {
    // Per-tile bytes are g + 1 on every tile and the key's rows are g, so a replay must pass
    // gemm_key(g) at the same position.
    const std::vector<std::uint64_t> bytes(tiles, g + 1);
    session.record_gemm_decision(session.take_gemm_index(), bytes, gemm_key(static_cast<std::uint16_t>(g)),
                                 rotations[g]);
  }
  // Owners come after all GEMMs. The tests expect rotation_signature to list the GEMM rotations
  // followed by these owner tiles.
  for (auto tile : owner_tiles) recording.select_repeated_resident_owner(kLayerNorm, tiles, tile);
}

TEST(ResidentPlacementKeys, DebugFormsNameEveryField) {
  // Every field appears by name, with addresses in decimal: data_base 0x88000 is 557056 and
  // data_limit 0xE7BB0 is 949168.
  EXPECT_EQ(gemm_key(64, GemmDataType::F16F8Weights).debug(),
            "ResidentPlacementKey { rows: 64, inner_dimension: 1152, columns: 4304, block_dimension: 64, "
            "inner_block_dimension: 64, row_block_dimension: 16, tile_count: 1472, data_base: 557056, "
            "data_limit: 949168, data_type: F16F8Weights }");
  EXPECT_EQ(kLayerNorm.debug(), "ResidentOwnerKey { kind: AffineLayerNorm, bytes: 3072 }");
}

TEST(ResidentPlacementRecord, EmptiesTheTemplateAndStartsARecordingSession) {
  auto schedule = make_schedule(4);
  push_permanent(schedule, 0, 0x1000, 8);
  const auto policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  ResidentPlacementTemplate placement;

  // A recording needs at least one instance.
  expect_memory_error([&] { policy.record_resident_placement(placement, schedule, 0); },
                      "SRAM allocation failed: resident placement template requires at least one instance");
  expect_memory_error(
      [&] {
        // One headroom entry per tile is required, so 3 entries for 4 tiles fail.
        policy.record_resident_placement_with_transient_headroom(placement, schedule, 2, {1, 2, 3});
      },
      "SRAM allocation failed: repeated resident placement has 3 transient-headroom entries for 4 tiles");

  record(policy.record_resident_placement(placement, schedule, 1), {3}, {2}, 4);
  // GEMM rotation 3, then owner tile 2.
  ASSERT_EQ(placement.rotation_signature(), (std::vector<std::uint16_t>{3, 2}));
  expect_memory_error([&] { policy.record_resident_placement(placement, schedule, 0); },
                      "SRAM allocation failed: resident placement template requires at least one instance");
  EXPECT_EQ(placement.rotation_signature().size(), 2u);  // a refused recording leaves it untouched

  const auto recording =
      policy.record_resident_placement_with_transient_headroom(placement, schedule, 24, {5, 6, 7, 8});
  EXPECT_TRUE(placement.rotation_signature().empty());
  const auto& session = *recording.placement_session;
  EXPECT_EQ(session.mode(), ResidentPlacementMode::Record);
  // With one allocation already in the schedule, allocation_base reports 1. The session starts at
  // instance 0 of 24.
  EXPECT_EQ(session.allocation_base(), 1u);
  EXPECT_EQ(session.instance_count(), 24u);
  EXPECT_EQ(session.instance_index(), 0u);
  EXPECT_EQ(
      std::vector<std::uint64_t>(session.transient_headroom().begin(), session.transient_headroom().end()),
      (std::vector<std::uint64_t>{5, 6, 7, 8}));
  // The session writes into the caller's template, not into a copy.
  EXPECT_TRUE(session.placement_template().shares_lists_with(placement));
}

TEST(ResidentPlacementRecord, CopiesOfOnePolicyShareCursorsAndLists) {
  auto schedule = make_schedule(8);
  ResidentPlacementTemplate placement;
  const auto recording =
      MemoryPolicy::contiguous(0x1000, 0x2000).record_resident_placement(placement, schedule, 2);
  const MemoryPolicy first = recording;
  // with_projected_resident_bytes returns a copy that still shares the session.
  const MemoryPolicy second = recording.with_projected_resident_bytes(std::vector<std::uint64_t>(8, 1));
  const std::vector<std::uint64_t> bytes(8, 1);
  const auto a = first.placement_session->take_gemm_index();
  // Indexes come from one shared cursor, so a is 0 and b is 1.
  const auto b = second.placement_session->take_gemm_index();
  first.placement_session->record_gemm_decision(a, bytes, gemm_key(1), 5);
  second.placement_session->record_gemm_decision(b, bytes, gemm_key(2), 0);
  // While recording, the selected owner is simply the tile passed in.
  EXPECT_EQ(first.select_repeated_resident_owner(kLayerNorm, 8, 7), 7);
  EXPECT_EQ(second.select_repeated_resident_owner(kLayerNorm, 8, 6), 6);

  const auto decisions = placement.gemm_decisions();
  ASSERT_EQ(decisions.size(), 2u);
  EXPECT_EQ(decisions[0].key, gemm_key(1));
  EXPECT_EQ(decisions[1].key, gemm_key(2));
  EXPECT_EQ(placement.rotation_signature(), (std::vector<std::uint16_t>{5, 0, 7, 6}));
  // The GEMM and owner cursors each stand at 2, counted across both copies. Because this matches
  // what was recorded, finishing succeeds.
  EXPECT_EQ(recording.placement_session->gemm_cursor(), 2u);
  EXPECT_EQ(recording.placement_session->owner_cursor(), 2u);
  EXPECT_NO_THROW(recording.finish_resident_placement());
}

TEST(ResidentPlacementRecord, DecisionsTakenOutOfOrderAreRefused) {
  auto schedule = make_schedule(8);
  ResidentPlacementTemplate placement;
  const auto recording =
      MemoryPolicy::contiguous(0x1000, 0x2000).record_resident_placement(placement, schedule, 2);
  const auto& session = *recording.placement_session;
  const auto skipped = session.take_gemm_index();
  const auto late = session.take_gemm_index();
  // Index 1 cannot be recorded while index 0 is still pending. The refusal leaves index 0
  // recordable.
  expect_memory_error(
      [&] { session.record_gemm_decision(late, std::vector<std::uint64_t>(8, 0), gemm_key(1), 0); },
      "SRAM allocation failed: resident placement template was recorded out of order");
  EXPECT_NO_THROW(session.record_gemm_decision(skipped, std::vector<std::uint64_t>(8, 0), gemm_key(1), 0));

  // Another recording into the same template restarts its cursor at 0 while
  // the first one's owner cursor also starts at 0: the second owner is out of order.
  const auto other =
      MemoryPolicy::contiguous(0x1000, 0x2000).record_resident_placement(placement, schedule, 2);
  EXPECT_EQ(other.select_repeated_resident_owner(kLayerNorm, 8, 1), 1);
  expect_memory_error([&] { recording.select_repeated_resident_owner(kLayerNorm, 8, 1); },
                      "SRAM allocation failed: resident owner template was recorded out of order");
}

TEST(ResidentPlacementReplay, NeedsDecisionsAndAnInstanceInRange) {
  auto schedule = make_schedule(4);
  const auto policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  ResidentPlacementTemplate placement;
  // Replay needs at least one recorded decision of either kind.
  expect_memory_error([&] { policy.replay_resident_placement(placement); },
                      "SRAM allocation failed: cannot replay an empty resident placement template");

  record(policy.record_resident_placement(placement, schedule, 3), {}, {1}, 4);  // owners only
  // A template with owners but no GEMMs replays.
  EXPECT_NO_THROW(policy.replay_resident_placement(placement));
  // The instance must be below the instance count, so 3 of 3 is refused.
  expect_memory_error([&] { policy.replay_resident_placement_instance(placement, 3, 3); },
                      "SRAM allocation failed: resident placement replay instance is out of range");
  const auto replay = policy.replay_resident_placement_instance(placement, 2, 3);
  const auto& session = *replay.placement_session;
  EXPECT_EQ(session.mode(), ResidentPlacementMode::Replay);
  EXPECT_EQ(session.instance_index(), 2u);
  EXPECT_EQ(session.instance_count(), 3u);
  // Replay is given neither a schedule nor headroom, so it reports base 0 and no headroom entries.
  EXPECT_EQ(session.allocation_base(), 0u);
  EXPECT_TRUE(session.transient_headroom().empty());

  // Re-recording replaces the owners-only content with a single GEMM, and that replays too.
  record(policy.record_resident_placement(placement, schedule, 3), {2}, {}, 4);  // GEMMs only
  EXPECT_NO_THROW(policy.replay_resident_placement(placement));
}

TEST(ResidentPlacementReplay, OwnersMoveByAnEvenShareOfTheTilesPerInstance) {
  constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;
  auto schedule = make_schedule(kTiles);
  const auto policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  ResidentPlacementTemplate placement;
  record(policy.record_resident_placement(placement, schedule, 24), {}, {100}, kTiles);

  // Each instance adds floor(instance × tiles / 24) to the recorded tile, wrapping at the tile
  // count. With 1472 tiles, instance 5 gives 100 + 306 = 406. Instance 23 gives 100 + 1410 = 1510,
  // which wraps to 38.
  const std::pair<std::size_t, std::uint16_t> expected[] = {{0, 100}, {5, 406}, {23, 38}, {12, 836}};
  for (const auto& [instance, tile] : expected) {
    const auto replay = policy.replay_resident_placement_instance(placement, instance, 24);
    // The tile argument only has to be a valid tile.
    EXPECT_EQ(replay.select_repeated_resident_owner(kLayerNorm, kTiles, 1471), tile)
        << "instance " << instance;
    // Each replay consumed the single recorded owner, so finishing raises no error.
    EXPECT_NO_THROW(replay.finish_resident_placement());
  }
}

TEST(ResidentPlacementReplay, OwnerErrors) {
  constexpr std::uint16_t kTiles = 16;
  auto schedule = make_schedule(kTiles);
  const auto policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  ResidentPlacementTemplate placement;
  record(policy.record_resident_placement(placement, schedule, 2), {}, {1, 2, 3}, kTiles);

  // Without a session the call only checks the tile: 16 is out of range for 16 tiles, and 9 comes
  // back unchanged.
  expect_memory_error([&] { policy.select_repeated_resident_owner(kLayerNorm, kTiles, kTiles); },
                      "SRAM allocation failed: resident owner selection has an invalid tile");
  EXPECT_EQ(policy.select_repeated_resident_owner(kLayerNorm, kTiles, 9), 9);

  const auto replay = policy.replay_resident_placement_instance(placement, 1, 2);
  // Instance 1 of 2 on 16 tiles shifts by 8, so recorded tiles 1 and 2 become 9 and 10.
  EXPECT_EQ(replay.select_repeated_resident_owner(kLayerNorm, kTiles, 0), 9);
  EXPECT_EQ(replay.select_repeated_resident_owner(kLayerNorm, kTiles, 0), 10);
  expect_memory_error(
      [&] {
        // The third owner was recorded with 3072 bytes. A different key at index 2 is refused, but
        // the index is still consumed.
        replay.select_repeated_resident_owner(ResidentOwnerKey{ResidentOwnerKind::AffineLayerNorm, 4096},
                                              kTiles, 0);
      },
      "SRAM allocation failed: resident owner 2 changed from ResidentOwnerKey { kind: AffineLayerNorm, "
      "bytes: 3072 } to "
      "ResidentOwnerKey { kind: AffineLayerNorm, bytes: 4096 }");
  expect_memory_error(
      [&] { replay.select_repeated_resident_owner(kLayerNorm, kTiles, 0); },
      "SRAM allocation failed: resident placement instance has an unexpected owner at index 3");
  // An invalid tile fails before the cursor moves.
  expect_memory_error([&] { replay.select_repeated_resident_owner(kLayerNorm, kTiles, 16); },
                      "SRAM allocation failed: resident owner selection has an invalid tile");
  // Cursor 4 counts the two accepted owners and the two refusals that had already taken their
  // index.
  EXPECT_EQ(replay.placement_session->owner_cursor(), 4u);
}

TEST(ResidentPlacementReplay, GemmsGetTheirRecordedRotationInEveryInstance) {
  constexpr std::uint16_t kTiles = 32;
  auto schedule = make_schedule(kTiles);
  const auto policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  ResidentPlacementTemplate placement;
  record(policy.record_resident_placement(placement, schedule, 4), {7, 0, 31}, {}, kTiles);

  for (std::size_t instance = 0; instance < 4; ++instance) {
    const auto replay = policy.replay_resident_placement_instance(placement, instance, 4);
    const auto& session = *replay.placement_session;
    // Unlike owner tiles, GEMM rotations are not shifted per instance. Each key must equal the one
    // recorded at that index.
    EXPECT_EQ(session.replay_gemm_rotation(session.take_gemm_index(), gemm_key(0)), 7);
    EXPECT_EQ(session.replay_gemm_rotation(session.take_gemm_index(), gemm_key(1)), 0);
    EXPECT_EQ(session.replay_gemm_rotation(session.take_gemm_index(), gemm_key(2)), 31);
    EXPECT_NO_THROW(replay.finish_resident_placement());
  }
  EXPECT_EQ(placement.rotation_signature(),
            (std::vector<std::uint16_t>{7, 0, 31}));  // replay changes nothing
}

TEST(ResidentPlacementReplay, GemmErrors) {
  constexpr std::uint16_t kTiles = 8;
  auto schedule = make_schedule(kTiles);
  const auto policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  ResidentPlacementTemplate placement;
  record(policy.record_resident_placement(placement, schedule, 1), {1}, {}, kTiles);

  const auto replay = policy.replay_resident_placement(placement);
  const auto& session = *replay.placement_session;
  expect_memory_error(
      [&] { session.replay_gemm_rotation(session.take_gemm_index(), gemm_key(0, GemmDataType::F32)); },
      "SRAM allocation failed: resident placement operation 0 changed from " + gemm_key(0).debug() + " to " +
          gemm_key(0, GemmDataType::F32).debug());
  expect_memory_error(
      [&] { session.replay_gemm_rotation(session.take_gemm_index(), gemm_key(0)); },
      "SRAM allocation failed: resident placement instance has an unexpected operation at index 1");
  // Recording into a replay session is a logic_error, not a memory error.
  EXPECT_THROW(session.record_gemm_decision(0, {}, gemm_key(0), 0), std::logic_error);
}

TEST(ResidentPlacementFinish, ComparesConsumedWithRecordedCounts) {
  constexpr std::uint16_t kTiles = 8;
  auto schedule = make_schedule(kTiles);
  const auto policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  // A policy with no session has nothing to compare and finishes without error.
  EXPECT_NO_THROW(policy.finish_resident_placement());

  ResidentPlacementTemplate placement;
  const auto recording = policy.record_resident_placement(placement, schedule, 2);
  record(recording, {1, 2, 3, 4}, {5, 6}, kTiles);
  EXPECT_NO_THROW(recording.finish_resident_placement());

  const auto replay = policy.replay_resident_placement(placement);
  const auto& session = *replay.placement_session;
  // Only three of the four GEMMs are replayed, while both owners are selected.
  for (std::uint16_t g = 0; g < 3; ++g) session.replay_gemm_rotation(session.take_gemm_index(), gemm_key(g));
  replay.select_repeated_resident_owner(kLayerNorm, kTiles, 0);
  replay.select_repeated_resident_owner(kLayerNorm, kTiles, 0);
  expect_memory_error(
      [&] { replay.finish_resident_placement(); },
      "SRAM allocation failed: resident placement instance consumed 3/2 GEMM/owner decisions, expected 4/2");
  // Nothing is reset: finishing again reports the same.
  expect_memory_error(
      [&] { replay.finish_resident_placement(); },
      "SRAM allocation failed: resident placement instance consumed 3/2 GEMM/owner decisions, expected 4/2");
}

TEST(ResidentPlacementTemplate, SnapshotIsIndependentAndSharesByteLists) {
  constexpr std::uint16_t kTiles = 4;
  auto schedule = make_schedule(kTiles);
  const auto policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  ResidentPlacementTemplate placement;
  record(policy.record_resident_placement(placement, schedule, 1), {5, 0}, {3}, kTiles);

  const ResidentPlacementTemplate shared = placement;
  // A plain copy shares the decision lists. snapshot copies the lists but still shares each
  // decision's per-tile byte storage.
  const auto snapshot = placement.snapshot();
  EXPECT_TRUE(shared.shares_lists_with(placement));
  EXPECT_FALSE(snapshot.shares_lists_with(placement));
  EXPECT_TRUE(snapshot.gemm_decisions()[0].resident_bytes_by_tile.shares_storage_with(
      placement.gemm_decisions()[0].resident_bytes_by_tile));

  // Recording again clears and refills the shared lists, which the plain copy sees. The snapshot
  // keeps rotations 5 and 0 and owner 3.
  record(policy.record_resident_placement(placement, schedule, 1), {1}, {}, kTiles);
  EXPECT_EQ(shared.rotation_signature(), (std::vector<std::uint16_t>{1}));
  EXPECT_EQ(snapshot.rotation_signature(), (std::vector<std::uint16_t>{5, 0, 3}));
}

TEST(ResidentPlacementTemplate, AFailureInsideALockBreaksTheListForLaterUse) {
  ResidentPlacementTemplate placement;
  // Reaches the GEMM list directly so that an exception can be thrown from inside its lock.
  auto& gemm = detail::TemplateAccess::gemm(placement);
  EXPECT_THROW(gemm.with_lock([](std::vector<ResidentPlacementDecision>&) -> int { throw std::bad_alloc(); }),
               std::bad_alloc);
  // Once the GEMM list is broken, reading it, snapshotting and replaying all throw logic_error.
  EXPECT_THROW(placement.rotation_signature(), std::logic_error);
  EXPECT_THROW(placement.snapshot(), std::logic_error);
  EXPECT_THROW(MemoryPolicy::contiguous(0x1000, 0x2000).replay_resident_placement(placement),
               std::logic_error);
  EXPECT_NO_THROW(placement.owner_decisions());  // the other list is still usable

  // An ordinary refusal does not break a list.
  ResidentPlacementTemplate healthy;
  auto schedule = make_schedule(2);
  const auto recording =
      MemoryPolicy::contiguous(0x1000, 0x2000).record_resident_placement(healthy, schedule, 1);
  const auto& session = *recording.placement_session;
  expect_memory_error(
      [&] { session.record_gemm_decision(3, std::vector<std::uint64_t>(2, 0), gemm_key(0), 0); },
      "SRAM allocation failed: resident placement template was recorded out of order");
  EXPECT_NO_THROW(healthy.rotation_signature());
}

TEST(ResidentPlacementReplay, ConcurrentCopiesTakeDistinctIndices) {
  constexpr std::uint16_t kTiles = 64;
  constexpr std::size_t kDecisions = 200;
  auto schedule = make_schedule(kTiles);
  const auto policy = MemoryPolicy::contiguous(0x1000, 0x2000);
  ResidentPlacementTemplate placement;
  {
    const auto recording = policy.record_resident_placement(placement, schedule, 1);
    const auto& session = *recording.placement_session;
    for (std::size_t g = 0; g < kDecisions; ++g) {
      // Decision g records rotation g % 64 and owner tile g % 64, so replayed values can be
      // checked from the index alone.
      session.record_gemm_decision(session.take_gemm_index(), std::vector<std::uint64_t>(kTiles, 1),
                                   gemm_key(7), static_cast<std::uint16_t>(g % kTiles));
      recording.select_repeated_resident_owner(kLayerNorm, kTiles, static_cast<std::uint16_t>(g % kTiles));
    }
  }
  const auto replay = policy.replay_resident_placement_instance(placement, 1, 2);
  std::vector<std::pair<std::size_t, std::uint16_t>> taken(kDecisions);
  std::vector<std::uint16_t> owners(kDecisions);
  ipu_common::parallel_for_index(kDecisions, [&](std::size_t call) {
    const MemoryPolicy copy = replay;  // every planner call receives its own copy
    const auto& session = *copy.placement_session;
    // The copies share one cursor, so concurrent calls take distinct indexes, though in varying
    // order.
    const auto index = session.take_gemm_index();
    taken[call] = {index, session.replay_gemm_rotation(index, gemm_key(7))};
    // Owner indexes are also taken in thread-arrival order, so owners are checked as per-tile
    // counts rather than per call.
    owners[call] = copy.select_repeated_resident_owner(kLayerNorm, kTiles, 0);
  });
  std::vector<bool> seen(kDecisions, false);
  for (const auto& [index, rotation] : taken) {
    ASSERT_LT(index, kDecisions);
    EXPECT_FALSE(seen[index]);
    seen[index] = true;
    // Rotations come back unshifted, so each equals its index modulo 64.
    EXPECT_EQ(rotation, index % kTiles);
  }
  std::vector<std::size_t> per_tile(kTiles, 0);
  for (auto tile : owners) ++per_tile[tile];
  std::vector<std::size_t> expected(kTiles, 0);
  // Instance 1 of 2 shifts each recorded owner by 64 / 2 = 32 tiles.
  for (std::size_t g = 0; g < kDecisions; ++g) ++expected[(g % kTiles + kTiles / 2) % kTiles];
  EXPECT_EQ(per_tile, expected);
  // All 200 GEMM and owner decisions were consumed.
  EXPECT_NO_THROW(replay.finish_resident_placement());
}

TEST(RepeatedResidentSlack, CountsTheRepeatedLayerOncePerInstance) {
  auto schedule = make_schedule(3);
  const auto policy = policy_with({{0x1000, 0x2000, true}}, {{0x3000, 0x4000, false}});
  // The size of the single resident region, 0x1000..0x2000.
  const std::uint64_t capacity = 0x1000;
  push_permanent(schedule, 0, 0x1000, 0x100);  // before the layer: x
  push_permanent(schedule, 0, 0x1800, 0x40);   // the layer: y
  push_permanent(schedule, 1, 0x3000, 0x40);   // outside the resident regions
  // Allocations before first (index 1) count once, later ones once per instance, and the tile's
  // headroom is subtracted. Tile 0 loses 0x10 + 0x100 + 4 × 0x40. Tile 1's allocation lies outside
  // the resident region, so it loses only its 0x20 headroom.
  EXPECT_EQ(policy.repeated_resident_slack_by_tile(schedule, 1, 4, {0x10, 0x20, 0}),
            (std::vector<std::int64_t>{static_cast<std::int64_t>(capacity) - 0x10 - 0x100 - 4 * 0x40,
                                       static_cast<std::int64_t>(capacity) - 0x20,
                                       static_cast<std::int64_t>(capacity)}));
  // Starting from 0, everything repeats: 100 × (0x100 + 0x40) exceeds the capacity, and the slack
  // goes negative instead of failing.
  EXPECT_EQ(policy.repeated_resident_slack_by_tile(schedule, 0, 100, {0, 0, 0})[0],
            static_cast<std::int64_t>(capacity) - 100 * 0x140);  // overcommitted

  // Refused: zero instances, a first index past the three allocations, and a headroom list shorter
  // than the tile count.
  for (auto [first, instances, headroom] :
       {std::tuple<std::size_t, std::size_t, std::vector<std::uint64_t>>{1, 0, {0, 0, 0}},
        {4, 1, {0, 0, 0}},
        {1, 1, {0, 0}}}) {
    expect_memory_error([&] { policy.repeated_resident_slack_by_tile(schedule, first, instances, headroom); },
                        "SRAM allocation failed: invalid repeated resident-capacity query");
  }
  expect_memory_error(
      [&] {
        // 2^60 instances of tile 0's 0x40-byte layer exceed 2^64.
        policy.repeated_resident_slack_by_tile(schedule, 1, std::size_t{1} << 60, {0, 0, 0});
      },
      "SRAM allocation failed: repeated resident-capacity byte count overflow");
  expect_memory_error(
      [&] {
        // Headroom plus the counted bytes exceeds 2^64.
        policy.repeated_resident_slack_by_tile(schedule, 1, 1, {UINT64_MAX, 0, 0});
      },
      "SRAM allocation failed: repeated resident-capacity aggregate overflow");
  expect_memory_error(
      [&] {
        // Tile 1's total, 2^63 - 1 + 0x2000, fits in u64. Capacity minus it, -(2^63 + 0xFFF),
        // falls below the i64 minimum.
        policy.repeated_resident_slack_by_tile(schedule, 1, 1, {0, UINT64_MAX / 2 + 0x2000, 0});
      },
      "SRAM allocation failed: repeated resident-capacity slack exceeds i64");
}

}  // namespace
}  // namespace ipu_compiler
