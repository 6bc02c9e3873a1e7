/*
 * Runs a packaging attempt repeatedly until it returns a packaged graph. Each relayout outcome
 * supplies the graph for the next attempt, and a RelayoutGuard must admit it first. Any lowered
 * programs passed in are handed to the first attempt only.
 */
#include "ipu_runtime/packager/relayout_loop.hpp"

#include <chrono>
#include <string_view>
#include <utility>
#include <variant>

#include "ipu_common/log.hpp"

namespace ipu_runtime {
namespace {

constexpr std::string_view kTarget = "ipu_runtime";

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point started) {
  const auto elapsed = std::chrono::steady_clock::now() - started;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

PackagedGraph run_relayout_loop(ExecutableGraph graph, std::optional<LoweredPrograms> lowered_programs,
                                const PackagingAttempt& attempt, const CarriedStateSignature& carried_state,
                                std::uint32_t maximum_attempts) {
  RelayoutGuard guard(maximum_attempts);
  for (std::uint32_t number = 1;; ++number) {
    const auto started = std::chrono::steady_clock::now();
    PackageOutcome<PackagedGraph> outcome = attempt(
        PackagingAttemptInput{number, std::move(graph), std::exchange(lowered_programs, std::nullopt)});
    // Elapsed time covers only the attempt call, not the guard or logging.
    const std::uint64_t elapsed = elapsed_ms(started);
    if (auto* packaged = std::get_if<PackagedGraph>(&outcome)) {
      ipu_common::log::info(kTarget, "completed graph packaging attempt",
                            {{"attempt", number}, {"elapsed_ms", elapsed}});
      return std::move(*packaged);
    }
    // Any outcome that is not a packaged graph is handled here as a relayout.
    PackageRelayout& relayout = std::get<PackageRelayout>(outcome);
    // If there is no carried-state callback, the carried state counts as 0. The guard throws on
    // the attempt limit or on a repeat, and that ends the loop.
    guard.admit(number, relayout, carried_state ? carried_state() : 0);
    ipu_common::log::info(kTarget, "restarting graph packaging after memory relayout",
                          {{"attempt", number}, {"elapsed_ms", elapsed}});
    // The relayout is consumed, so its graph moves into the next iteration without a copy.
    graph = std::move(relayout).into_graph();
  }
}

}  // namespace ipu_runtime
