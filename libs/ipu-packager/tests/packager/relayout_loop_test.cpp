// The packaging loop driven by scripted attempts: completion and restart
// events, errors passing through, lowered programs reaching the first attempt
// only, the graph moved rather than copied, and the relayout guard stopping a
// loop that cycles between code placement and static runtime placement.
#include "ipu_runtime/packager/relayout_loop.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graph_fixture.hpp"
#include "ipu_common/log.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/relayout_reservations.hpp"

namespace ipu_runtime {
namespace {

using packager_test::GraphBuilder;
using ::testing::HasSubstr;

// One tile with tensor 1, 0x4000 bytes long, at the given address.
ExecutableGraph one_tensor_graph(std::uint32_t address) {
  GraphBuilder builder(1);
  builder.home(1, 0, address, 0x4000);
  return std::move(builder.graph);
}

std::uint32_t address_of_first(const ExecutableGraph& graph) {
  return graph.schedule.allocations.records().at(0).address;
}

// Collects the attempt numbers of the matching events and checks that each one also logs its
// elapsed time.
std::vector<std::uint64_t> attempts_of(const ipu_common::log::ScopedCapture& capture,
                                       std::string_view message) {
  std::vector<std::uint64_t> attempts;
  for (const auto& event : capture.find(message)) {
    attempts.push_back(std::get<std::uint64_t>(*event.field("attempt")));
    EXPECT_NE(event.field("elapsed_ms"), nullptr);
  }
  return attempts;
}

// An empty application is enough, since these tests look only at the graph and the log.
PackageOutcome<PackagedGraph> packaged(ExecutableGraph graph) {
  return PackagedGraph{ipu_package::Application{}, std::move(graph)};
}

TEST(RelayoutLoop, FirstAttemptSuccessLogsOneCompletion) {
  ipu_common::log::ScopedCapture capture;
  const PackagedGraph result =
      run_relayout_loop(one_tensor_graph(0x90000), std::nullopt,
                        [](PackagingAttemptInput input) { return packaged(std::move(input.graph)); });
  // Attempts are numbered from 1, and the graph comes back untouched.
  EXPECT_EQ(address_of_first(result.graph), 0x90000u);
  EXPECT_EQ(attempts_of(capture, "completed graph packaging attempt"), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(capture.find("restarting graph packaging after memory relayout").empty());
}

TEST(RelayoutLoop, RestartsWithTheMovedGraphWithoutCopyingIt) {
  ipu_common::log::ScopedCapture capture;
  ExecutableGraph graph = one_tensor_graph(0x90000);
  // The record buffer's address shows whether the graph was moved between attempts or copied.
  const ipu_compiler::AllocationRecord* storage = graph.schedule.allocations.records().data();
  std::vector<std::uint32_t> seen;
  const PackagedGraph result = run_relayout_loop(
      std::move(graph), std::nullopt, [&](PackagingAttemptInput input) -> PackageOutcome<PackagedGraph> {
        EXPECT_EQ(input.graph.schedule.allocations.records().data(), storage);
        seen.push_back(address_of_first(input.graph));
        // Attempts 1 and 2 shift the tensor by 0x4000 and ask for a relayout; attempt 3 succeeds.
        if (input.attempt == 3) return packaged(std::move(input.graph));
        input.graph.schedule.allocations.records_mut()[0].address += 0x4000;
        const RelayoutKind kind =
            input.attempt == 1 ? RelayoutKind::ExecutablePlacement : RelayoutKind::StaticRuntime;
        return PackageRelayout(std::move(input.graph), kind);
      });
  // Each attempt sees the graph as the previous one left it: 0x90000, then 0x94000, then 0x98000.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0x90000, 0x94000, 0x98000}));
  EXPECT_EQ(address_of_first(result.graph), 0x98000u);
  EXPECT_EQ(attempts_of(capture, "restarting graph packaging after memory relayout"),
            (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(attempts_of(capture, "completed graph packaging attempt"), std::vector<std::uint64_t>{3});
}

TEST(RelayoutLoop, AnErrorThatReadsLikeARelayoutPassesThrough) {
  ipu_common::log::ScopedCapture capture;
  int calls = 0;
  try {
    run_relayout_loop(one_tensor_graph(0x90000), std::nullopt,
                      [&](PackagingAttemptInput) -> PackageOutcome<PackagedGraph> {
                        ++calls;
                        // An error whose text equals the relayout text is still an error, not a
                        // relayout request.
                        throw RuntimeError::message(std::string(kPackageRelayoutText));
                      });
    FAIL() << "the error was swallowed";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.display(), kPackageRelayoutText);
    EXPECT_EQ(error.kind(), RuntimeError::Kind::Message);
  }
  // The loop neither retries nor logs after a thrown error.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(capture.events().empty());
}

TEST(RelayoutLoop, LoweredProgramsReachTheFirstAttemptOnly) {
  // Two lowered programs, the second marked for tile 1.
  LoweredPrograms lowered(2);
  lowered[1].tile = 1;
  std::vector<bool> received;
  run_relayout_loop(one_tensor_graph(0x90000), std::move(lowered),
                    [&](PackagingAttemptInput input) -> PackageOutcome<PackagedGraph> {
                      received.push_back(input.lowered_programs.has_value());
                      if (input.attempt == 1) {
                        EXPECT_EQ(input.lowered_programs->size(), 2u);
                        return PackageRelayout(std::move(input.graph), RelayoutKind::PlacementReset);
                      }
                      return packaged(std::move(input.graph));
                    });
  // Lowered programs belong to the first layout only; after a relayout the attempt gets none.
  EXPECT_EQ(received, (std::vector<bool>{true, false}));
}

// One tile whose code fills the element 0x60000..0x64000, one movable tensor
// of one element that starts inside the code, and a static runtime that takes
// the first element above the code whatever tensors lie there. Moving a
// tensor puts it at the lowest element from 0x60000 clear of the given
// ranges, as a compaction would.
class CodeAndRuntimeScript {
 public:
  explicit CodeAndRuntimeScript(bool reserve_code_elements) : reserve_code_elements_(reserve_code_elements) {}

  // Each call is one attempt: drop a stale stored placement, place the code and move the tensor
  // out of it, then reserve the static runtime and move the tensor out of that.
  PackageOutcome<PackagedGraph> operator()(PackagingAttemptInput input) {
    ExecutableGraph graph = std::move(input.graph);
    const AddressRange tensor = tensor_range(graph);
    // A stored placement that the tensor now overlaps is dropped, and the attempt restarts.
    if (placement_stored_ && tensor.overlaps(kCode)) {
      placement_stored_ = false;
      return PackageRelayout(std::move(graph), RelayoutKind::PlacementReset);
    }
    // The first placement after a reset is stored, and a tensor inside the code is moved out.
    if (!placement_stored_) {
      placement_stored_ = true;
      if (tensor.overlaps(kCode)) {
        move_out_of(graph, {kCode});
        return PackageRelayout(std::move(graph), RelayoutKind::ExecutablePlacement);
      }
    }
    const AddressRanges static_runtime{kRuntime};
    const AddressRanges code_elements = reserve_code_elements_ ? AddressRanges{kCode} : AddressRanges{};
    // The runtime's reservations include the code element only when reserve_code_elements_ is set.
    const std::vector<AddressRanges> reservations =
        static_runtime_reservations(std::span(&static_runtime, 1), std::span(&code_elements, 1));
    if (tensor.overlaps(kRuntime)) {
      move_out_of(graph, reservations[0]);
      return PackageRelayout(std::move(graph), RelayoutKind::StaticRuntime);
    }
    return packaged(std::move(graph));
  }

  // Reported to the loop as extra state, so a repeated layout is recognised only when the graph
  // and this flag both match.
  std::uint64_t state() const { return placement_stored_ ? 1 : 0; }

 private:
  static constexpr AddressRange kCode{0x60000, 0x64000};
  static constexpr AddressRange kRuntime{0x64000, 0x68000};

  static AddressRange tensor_range(const ExecutableGraph& graph) {
    const std::uint32_t address = address_of_first(graph);
    return {address, address + 0x4000};
  }

  static void move_out_of(ExecutableGraph& graph, const AddressRanges& reserved) {
    // Tries 0x4000-byte elements upward from 0x60000 and takes the first one that overlaps no
    // reserved range; the loop ends because the reserved ranges are finite.
    for (std::uint32_t address = 0x60000;; address += 0x4000) {
      const AddressRange candidate{address, address + 0x4000};
      if (std::none_of(reserved.begin(), reserved.end(),
                       [&](const AddressRange& r) { return r.overlaps(candidate); })) {
        graph.schedule.allocations.records_mut()[0].address = address;
        return;
      }
    }
  }

  bool reserve_code_elements_;
  bool placement_stored_ = false;
};

TEST(RelayoutLoop, CodeAndStaticRuntimeRelayoutsSettleWhenCodeElementsAreReserved) {
  ipu_common::log::ScopedCapture capture;
  CodeAndRuntimeScript script(true);
  const PackagedGraph result = run_relayout_loop(one_tensor_graph(0x60000), std::nullopt, std::ref(script),
                                                 [&] { return script.state(); });
  // The trace: attempt 1 moves the tensor to 0x64000; attempt 2 reserves 0x60000..0x68000 and
  // moves it to 0x68000; attempt 3 completes.
  EXPECT_EQ(address_of_first(result.graph), 0x68000u);
  EXPECT_EQ(attempts_of(capture, "restarting graph packaging after memory relayout"),
            (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(attempts_of(capture, "completed graph packaging attempt"), std::vector<std::uint64_t>{3});
}

TEST(RelayoutLoop, CyclingRelayoutsStopWithTheLastKind) {
  // Without the code elements among the static runtime's reservations the
  // tensor moves back into the code, the stored placement is dropped and the
  // same three relayouts would repeat for ever.
  ipu_common::log::ScopedCapture capture;
  CodeAndRuntimeScript script(false);
  try {
    // The trace: 0x60000 moves to 0x64000, the runtime alone moves it back to 0x60000, the
    // placement resets, and attempt 4 rebuilds the state that attempt 1 produced.
    run_relayout_loop(one_tensor_graph(0x60000), std::nullopt, std::ref(script),
                      [&] { return script.state(); });
    FAIL() << "the cycle did not stop";
  } catch (const RuntimeError& error) {
    EXPECT_EQ(error.display(),
              "graph packaging relayout made no progress in attempt 4: the measured executable placement "
              "relayout repeats an earlier layout");
  }
  EXPECT_EQ(attempts_of(capture, "restarting graph packaging after memory relayout"),
            (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(RelayoutLoop, StopsAtTheAttemptBound) {
  ipu_common::log::ScopedCapture capture;
  std::uint32_t calls = 0;
  // Every attempt moves the tensor somewhere new: no cycle, no end.
  const auto restless = [&](PackagingAttemptInput input) -> PackageOutcome<PackagedGraph> {
    ++calls;
    // An 8-byte step makes every layout new, so the cycle check never fires.
    input.graph.schedule.allocations.records_mut()[0].address += 8;
    return PackageRelayout(std::move(input.graph), RelayoutKind::StaticRuntime);
  };
  EXPECT_THAT(
      [&] { run_relayout_loop(one_tensor_graph(0x90000), std::nullopt, restless); },
      ::testing::ThrowsMessage<RuntimeError>(HasSubstr(
          "graph packaging found no final memory layout in 64 attempts (last relayout: static runtime "
          "placement)")));
  // The bound is 64 attempts, with a restart event after each of the first 63.
  EXPECT_EQ(calls, kMaximumPackagingAttempts);
  EXPECT_EQ(capture.find("restarting graph packaging after memory relayout").size(), 63u);
}

TEST(StaticRuntimeReservations, JoinTheCodeElementsToTheRuntimeRanges) {
  const std::vector<AddressRanges> runtime{{{0x64000, 0x64100}, {0xe7bb0, 0xe8000}}, {}};
  const std::vector<AddressRanges> code{{{0x60000, 0x64000}}, {{0x70000, 0x78000}}};
  // Per tile, the code elements join the runtime ranges: 0x60000..0x64000 and 0x64000..0x64100
  // merge into 0x60000..0x64100, and tile 1 with no runtime ranges keeps only its code.
  EXPECT_EQ(static_runtime_reservations(runtime, code),
            (std::vector<AddressRanges>{{{0x60000, 0x64100}, {0xe7bb0, 0xe8000}}, {{0x70000, 0x78000}}}));
  // Code ranges for fewer tiles than the runtime ranges cover are an error.
  EXPECT_THAT([&] { static_runtime_reservations(runtime, std::span(code).first(1)); },
              ::testing::ThrowsMessage<RuntimeError>(
                  "static runtime reservations need executable element ranges for every tile"));
}

}  // namespace
}  // namespace ipu_runtime
