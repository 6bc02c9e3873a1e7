// One attempt of one offline SRAM colouring strategy on one tile: takes the
// candidates in the strategy's order from a queue, keeps a constrained one
// where it is when its old place is still free, otherwise searches its
// arenas (first or best fit) and, when resident tensors may move, clears a
// window by evicting smaller allocations and re-queueing them. Placed
// allocations are kept with their live step intervals, so the occupied set of
// an allocation is found without per-step lists.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "compaction_context.hpp"
#include "ipu_runtime/packager/colouring_strategy.hpp"

namespace ipu_runtime::compaction {

class Attempt {
 public:
  // `order`: the tile's candidates sorted by the strategy's key.
  Attempt(const Context& context, std::uint16_t tile, const AddressRanges& fixed,
          std::vector<std::size_t> order, std::uint64_t horizon, OfflineSramColoringStrategy strategy);

  // None when every candidate was placed; the failure text otherwise.
  std::optional<std::string> run();
  // (allocation, new address) in commit order.
  std::vector<AllocationMove> placements() const;

 private:
  struct Placement {
    std::size_t allocation = 0;
    std::uint32_t address = 0;
    AddressRange extent;
    std::uint64_t lo = 0;  // live steps lo..hi
    std::uint64_t hi = 0;
  };

  std::pair<std::uint64_t, std::uint64_t> steps(std::size_t a) const;
  AddressRanges occupied(std::uint64_t lo, std::uint64_t hi) const;
  AddressRanges forbidden_starts(std::size_t a) const;
  bool keeps_old_address(std::size_t a, std::span<const SramRegion> arenas,
                         std::span<const AddressRange> occupied,
                         std::span<const AddressRange> forbidden) const;
  bool best_fit(std::size_t a) const;
  // Places `a` (or fails): the text of the failure.
  std::optional<std::string> place(std::size_t a);
  std::optional<std::uint32_t> defragment(std::size_t a, std::span<const SramRegion> arenas,
                                          std::span<const AddressRange> forbidden);
  void commit(std::size_t a, std::uint32_t address);
  std::string diagnostic(std::size_t a, std::span<const SramRegion> arenas,
                         std::span<const AddressRange> occupied,
                         std::span<const AddressRange> forbidden) const;

  const Context& context_;
  std::uint16_t tile_;
  const AddressRanges& fixed_;
  std::span<const AddressRange> reservations_;
  ColoringStrategyRules rules_;
  std::uint64_t horizon_;
  absl::flat_hash_map<std::size_t, std::size_t> priority_;
  std::deque<std::size_t> queue_;
  absl::flat_hash_map<std::size_t, std::uint32_t> placed_;
  absl::flat_hash_set<std::size_t> moving_;
  absl::flat_hash_set<std::size_t> protected_;
  std::vector<Placement> placements_;
};

}  // namespace ipu_runtime::compaction
