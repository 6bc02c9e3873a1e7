/*
 * Checks three edits to a schedule's allocation records. end_tensor_lifetimes closes the
 * still-open records of the named tensors, and of tensors linked to them by aliasing, at the phase
 * count. retain_tensor_lifetimes reopens every record of the named tensors.
 * make_tensors_resident_since pins home and alias records from a given record index on. Each test
 * starts from lifetimes_fixture and reads the results back through live_untils in push order, so
 * position i in an expectation is the i-th record pushed. The failure tests also check that an
 * error leaves every record as it was.
 */
#include "ipu_compiler/lifetime/tensor_lifetime.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "fixtures.hpp"

namespace ipu_compiler::rowwise {
namespace {

using namespace lifetime_test;

// A schedule of 4 phases with:
//   0: tensor 1 home, open      1: tensor 1 home, closed 0..2
//   2: tensor 2 home, open      3: tensor 3 alias of 2, open
//   4: tensor 4 alias of 2, open
//   5: tensor 5 staging only    6: tensor 6 home, open
Schedule lifetimes_fixture() {
  Schedule schedule = make_schedule(4, "ECEC");
  push(schedule, home(1, 0, 0x1000, 64, 0, kOpen));
  push(schedule, home(1, 1, 0x1000, 64, 0, 2));
  push(schedule, home(2, 0, 0x2000, 256, 1, kOpen));
  push(schedule, alias(3, 2, 0, 0x2000, 64, 1, kOpen));
  push(schedule, alias(4, 2, 0, 0x2040, 64, 2, kOpen));
  push(schedule, staging(5, 2, 1, 0x50000, 64, 2, 3));
  push(schedule, home(6, 2, 0x3000, 64, 3, kOpen));
  return schedule;
}

// Collects live_until of every record in push order, so a test can compare whole vectors before
// and after a call.
std::vector<std::uint64_t> live_untils(const Schedule& schedule) {
  std::vector<std::uint64_t> out;
  for (const auto& record : records(schedule)) out.push_back(record.live_until);
  return out;
}

TEST(EndTensorLifetimes, ClosesOpenHomesAtThePhaseCount) {
  Schedule schedule = lifetimes_fixture();
  end_tensor_lifetimes(schedule, ids({1, 6}));
  // Records 0 and 6 were open and now end at 4, the phase count. Record 1 keeps its earlier end of
  // 2, and staging record 5 keeps its 3.
  EXPECT_THAT(live_untils(schedule), ::testing::ElementsAre(4, 2, kOpen, kOpen, kOpen, 3, 4));
  // The store's index sees the change.
  EXPECT_FALSE(store(schedule).is_live_at(tid(1), 0, 4));
  // The end is exclusive: tensor 1 on tile 0 is live at 3 but not at 4.
  EXPECT_TRUE(store(schedule).is_live_at(tid(1), 0, 3));
}

TEST(EndTensorLifetimes, AliasesLinkTensorsBothWays) {
  const std::vector<std::uint64_t> all_closed{kOpen, 2, 4, 4, 4, 3, kOpen};
  // Ending the source 2 or either alias 3 or 4 closes all three records at 4. Aliasing is
  // therefore followed from an alias to its source and from the source to every alias.
  for (std::uint64_t start : {2, 3, 4}) {
    Schedule schedule = lifetimes_fixture();
    end_tensor_lifetimes(schedule, ids({start}));
    EXPECT_EQ(live_untils(schedule), all_closed) << "ending tensor " << start;
  }
}

TEST(EndTensorLifetimes, StagingOnlyTensorIsKnownButNotClosed) {
  Schedule schedule = lifetimes_fixture();
  const auto before = live_untils(schedule);
  // Tensor 5 has only a staging record. Ending it raises no unknown-tensor error, yet its record
  // keeps its end of 3; the repeated id is accepted as well.
  end_tensor_lifetimes(schedule, ids({5, 5}));
  EXPECT_EQ(live_untils(schedule), before);
}

TEST(EndTensorLifetimes, EmptyListAndRepeatedCallsChangeNothing) {
  Schedule empty = make_schedule(4, "");
  end_tensor_lifetimes(empty, ids({}));
  Schedule schedule = lifetimes_fixture();
  end_tensor_lifetimes(schedule, ids({}));
  end_tensor_lifetimes(schedule, ids({6}));
  const auto once = live_untils(schedule);
  // With a fifth phase added, ending 6 again leaves its record at 4: records already closed are
  // not moved to the new phase count.
  mutable_phases(schedule).push_back(exchange_phase());
  end_tensor_lifetimes(schedule, ids({6}));
  EXPECT_EQ(live_untils(schedule), once);
}

TEST(EndTensorLifetimes, FailuresLeaveTheStoreUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> tensors;
    std::size_t phases;
    const char* message;
  };
  // In the alias case, tensor 3's own record starts at 1, but its sibling alias record 4 starts at
  // 2, the phase count, so the range check covers the whole alias set. In the unknown case,
  // tensors 1 and 6 come first in the list, yet they are still not closed.
  const std::vector<Case> cases{
      {"unknown among known", {1, 99, 6}, 4, "invalid graph: cannot end unknown tensor 99"},
      {"record live from now", {6}, 3, "invalid graph: tensor cannot end before an alias becomes live"},
      {"alias live from now", {3}, 2, "invalid graph: tensor cannot end before an alias becomes live"},
      {"no phases", {1}, 0, "invalid graph: tensor cannot end before an alias becomes live"},
  };
  for (const Case& c : cases) {
    Schedule schedule = lifetimes_fixture();
    // resize truncates the four-phase schedule or pads it with exchange phases. A record whose
    // live_from equals the new count would get an empty range, and that is what each error case
    // sets up.
    mutable_phases(schedule).resize(c.phases, exchange_phase());
    const auto before = live_untils(schedule);
    expect_graph_error([&] { end_tensor_lifetimes(schedule, ids(c.tensors)); }, c.message);
    EXPECT_EQ(live_untils(schedule), before) << c.name;
  }
}

struct Task {
  TensorId query;
  TensorId output;
};

TEST(EndTensorLifetimes, AcceptsEveryPlacementSequence) {
  Schedule schedule = lifetimes_fixture();
  const std::vector<BlockPlacement> blocks{block(1)};
  const std::vector<std::vector<rowwise::RowShardPlacement>> shards{{shard(6)}, {}, {shard(1)}};
  const std::vector<Task> tasks{{tid(2), tid(1)}};
  const std::array<std::span<const BlockPlacement>, 3> lists{blocks, {}, blocks};
  end_tensor_lifetimes(schedule, blocks);
  end_tensor_lifetimes(schedule, shards);
  // Only each task's output is ended: tensor 2, the query, keeps its records open.
  end_tensor_lifetimes(schedule, tasks);
  end_tensor_lifetimes(schedule, lists);
  // Every placement form ends tensors 1 and 6 again. Records that are already closed are left
  // alone, so the result equals ending ids 1 and 6 once.
  EXPECT_THAT(live_untils(schedule), ::testing::ElementsAre(4, 2, kOpen, kOpen, kOpen, 3, 4));
  expect_graph_error(
      [&] {
        end_tensor_lifetimes(schedule, std::vector<Task>{{tid(1), tid(42)}});
      },
      "invalid graph: cannot end unknown tensor 42");
}

TEST(RetainTensorLifetimes, ReopensEveryRecordWithoutAliasExpansion) {
  Schedule schedule = lifetimes_fixture();
  end_tensor_lifetimes(schedule, ids({1, 2}));
  retain_tensor_lifetimes(schedule, ids({1, 5}));
  // After ending 1 and 2, the ends are 4, 2, 4, 4, 4, 3, open. Retaining 1 reopens both of its
  // records, including record 1 that had ended at 2, and retaining 5 reopens its staging record.
  // Tensor 2 and its aliases stay closed at 4.
  EXPECT_THAT(live_untils(schedule), ::testing::ElementsAre(kOpen, kOpen, 4, 4, 4, kOpen, kOpen));
  // The index sees reopened records.
  EXPECT_TRUE(store(schedule).is_live_at(tid(1), 1, 100));
}

TEST(RetainTensorLifetimes, UnknownTensorFailsWithoutChanges) {
  Schedule schedule = lifetimes_fixture();
  end_tensor_lifetimes(schedule, ids({1}));
  const auto before = live_untils(schedule);
  expect_graph_error(
      [&] {
        retain_tensor_lifetimes(schedule, ids({1, 7}));
      },
      "invalid graph: cannot retain unknown tensor 7");
  // The unknown id 7 aborts the whole call, so tensor 1, listed first, is not reopened.
  EXPECT_EQ(live_untils(schedule), before);
  // An empty list is a no-op.
  retain_tensor_lifetimes(schedule, ids({}));
  EXPECT_EQ(live_untils(schedule), before);
}

TEST(MakeTensorsResidentSince, PinsOnlyHomeRecordsFromStart) {
  Schedule schedule = lifetimes_fixture();
  // A second closed home of tensor 1 and a staging record after index 6.
  push(schedule, home(1, 2, 0x4000, 64, 2, 3));
  push(schedule, staging(1, 2, 3, 0x50000, 64, 2, 3));
  // Start 2 is a record index, so records 0 and 1 are skipped. Home record 7 and alias record 3
  // get live_from 0 and an open end, while staging record 8 keeps 2..3.
  make_tensors_resident_since(schedule, 2, ids({1, 3}));
  const auto& rs = records(schedule);
  // Records of tensor 1 before index 2 are untouched.
  EXPECT_EQ(rs[1].live_from, 0u);
  EXPECT_EQ(rs[1].live_until, 2u);
  EXPECT_EQ(rs[3].live_from, 0u);
  EXPECT_EQ(rs[3].live_until, kOpen);
  EXPECT_EQ(rs[7].live_from, 0u);
  EXPECT_EQ(rs[7].live_until, kOpen);
  EXPECT_EQ(rs[8].live_from, 2u);
  EXPECT_EQ(rs[8].live_until, 3u);
  // The pinned record 7 on tile 2 is now live at any later phase, here 50.
  EXPECT_TRUE(store(schedule).is_live_at(tid(1), 2, 50));
}

TEST(MakeTensorsResidentSince, Errors) {
  Schedule schedule = lifetimes_fixture();
  // count is 7. start may equal count, which only works with no tensors, but must not exceed it.
  const std::size_t count = records(schedule).size();
  struct Case {
    std::size_t start;
    std::vector<std::uint64_t> tensors;
    const char* message;
  };
  const std::vector<Case> cases{
      {count, {1}, "invalid graph: cannot retain unknown tensor 1"},
      {count + 1, {}, "invalid graph: resident allocation start is out of range"},
      {count + 1, {99}, "invalid graph: resident allocation start is out of range"},
      // Only staging records: no home to pin.
      {0, {2, 5}, "invalid graph: cannot retain unknown tensor 5"},
      // Tensor 1's records all lie before start.
      {2, {1, 6}, "invalid graph: cannot retain unknown tensor 1"},
  };
  for (const Case& c : cases) {
    const auto before = live_untils(schedule);
    expect_graph_error([&] { make_tensors_resident_since(schedule, c.start, ids(c.tensors)); }, c.message);
    EXPECT_EQ(live_untils(schedule), before);
    // Tensor 2's home starts at 1, and it would be 0 had the {2, 5} case pinned it before failing
    // on 5.
    EXPECT_EQ(records(schedule)[2].live_from, 1u);
  }
  // A start equal to the record count with an empty list is accepted and must not throw.
  make_tensors_resident_since(schedule, count, ids({}));
}

}  // namespace
}  // namespace ipu_compiler::rowwise
