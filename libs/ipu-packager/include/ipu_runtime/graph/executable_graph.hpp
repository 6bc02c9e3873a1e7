// ExecutableGraph: what the run program hands to the graph packager (one
// compiled schedule, the memory policy that lets the packager move resident
// tensors, words to preload into tile memory and the four host binding lists),
// and PackageRelayout: the result of a packaging attempt that had to move
// tensors, carrying the moved graph back to the packaging loop. Both are plain
// records; the relayout is returned as a value, never thrown, so every real
// error passes through the loop unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_package/binding.hpp"

namespace ipu_runtime {

// 32-bit words preloaded into tile memory before the program starts, written
// little-endian from `address` on the logical `tile`.
struct InitialBuffer {
  std::vector<std::uint32_t> words;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;

  friend bool operator==(const InitialBuffer&, const InitialBuffer&) = default;
};

// Owned by one holder at a time: the run program, then the packaging loop,
// an attempt or a relayout, and finally the loop's caller. Copies are deep
// (the schedule's copy shares only its immutable kernel commands).
struct ExecutableGraph {
  ipu_compiler::Schedule schedule;
  // Its presence lets the packager move resident tensors.
  std::optional<ipu_compiler::MemoryPolicy> memory_policy;
  std::vector<InitialBuffer> initial_buffers;
  // Placed first among the application's outputs; the tile of their first
  // slice signals completion.
  std::vector<ipu_package::Binding> diagnostic_outputs;
  // Written once before the first invocation; every slice lies inside one
  // resident allocation of its tile.
  std::vector<ipu_package::Binding> weights;
  std::vector<ipu_package::Binding> inputs;
  std::vector<ipu_package::Binding> outputs;
};

// Display and debug text of a relayout.
inline constexpr std::string_view kPackageRelayoutText = "package requires final-layout lowering";

// Why an attempt ended with a relayout: its stored code placement no longer
// fit and was dropped (the graph is unchanged), tensors moved out of the way
// of measured code, or tensors moved out of the way of the static runtime.
enum class RelayoutKind : std::uint8_t { PlacementReset, ExecutablePlacement, StaticRuntime };

// "executable placement reset", "measured executable placement" or
// "static runtime placement".
constexpr std::string_view relayout_kind_name(RelayoutKind kind) noexcept {
  switch (kind) {
    case RelayoutKind::PlacementReset:
      return "executable placement reset";
    case RelayoutKind::ExecutablePlacement:
      return "measured executable placement";
    case RelayoutKind::StaticRuntime:
      return "static runtime placement";
  }
  return "unknown relayout";
}

// A packaging attempt that moved tensors (or cleared stored code
// placements) ends with this result; the loop starts again with its graph.
class PackageRelayout {
 public:
  PackageRelayout(ExecutableGraph graph, RelayoutKind kind) : graph_(std::move(graph)), kind_(kind) {}

  // "package requires final-layout lowering", both forms.
  std::string_view display() const noexcept { return kPackageRelayoutText; }
  std::string debug() const { return std::string(kPackageRelayoutText); }

  RelayoutKind kind() const noexcept { return kind_; }
  const ExecutableGraph& graph() const noexcept { return graph_; }
  // Takes the relaid graph back out, consuming the relayout.
  ExecutableGraph into_graph() && { return std::move(graph_); }

 private:
  ExecutableGraph graph_;
  RelayoutKind kind_;
};

// What a packaging step returns: its result, or a relayout to restart with.
// Errors are thrown as the components' own error types and never take the
// form of a relayout.
template <typename T>
using PackageOutcome = std::variant<T, PackageRelayout>;

// The relayout an outcome holds, or null.
template <typename T>
PackageRelayout* relayout_of(PackageOutcome<T>& outcome) noexcept {
  return std::get_if<PackageRelayout>(&outcome);
}

}  // namespace ipu_runtime
