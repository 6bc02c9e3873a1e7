// Window defragmentation: when no gap holds an allocation, the window whose
// blockers (smaller, unprotected placements live at the same time) cost the
// least is cleared, the blockers go back to the end of the queue and the
// allocation takes the window.
#include <algorithm>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include "compaction_attempt.hpp"
#include "compaction_search.hpp"

#include "ipu_common/log.hpp"

namespace ipu_runtime::compaction {
namespace {

constexpr std::string_view kTarget = "ipu_runtime::packager";

// Windows compare lexicographically: fewer evicted bytes first, then fewer blockers, lower arena
// index, distance from the arena's filling edge, and start.
struct Window {
  std::uint64_t blocker_bytes = 0;
  std::size_t blockers = 0;
  std::size_t arena = 0;
  std::uint64_t distance = 0;
  std::uint64_t start = 0;

  auto score() const { return std::tie(blocker_bytes, blockers, arena, distance, start); }
};

// align_up(end) and align_down(start - f) of every range.
void add_edges(std::span<const AddressRange> ranges, std::uint64_t f, std::set<std::uint64_t>& starts) {
  // Candidate starts are the aligned slot just after a range and the aligned start whose window
  // ends by the range's start; e.g. f 64 and range 200..300 add 320 and 128.
  for (const AddressRange& r : ranges) {
    starts.insert(align_up(r.end));
    if (r.start >= f) starts.insert(align_down(r.start - f));
  }
}

}  // namespace

std::optional<std::uint32_t> Attempt::defragment(std::size_t a, std::span<const SramRegion> arenas,
                                                 std::span<const AddressRange> forbidden) {
  const AllocationRecord& record = context_.record(a);
  const std::uint64_t f = context_.footprint(a);
  AddressRanges spans;
  spans.reserve(placements_.size());
  // Extents of all placements, whatever their steps, supply the edges.
  for (const Placement& p : placements_) spans.push_back(p.extent);

  std::optional<Window> best;
  std::vector<std::size_t> best_blockers;
  std::vector<std::size_t> blockers;  // positions in placements_
  for (std::size_t k = 0; k < arenas.size(); ++k) {
    const SramRegion& arena = arenas[k];
    std::set<std::uint64_t> starts{align_up(arena.start)};
    // Each arena also offers its aligned first slot and its last slot that still fits.
    if (arena.end >= f) starts.insert(align_down(arena.end - f));
    add_edges(fixed_, f, starts);
    add_edges(spans, f, starts);
    for (const std::uint64_t c : starts) {
      const std::uint64_t end = c + f;
      // Windows beyond the arena or 32 bits, over a fixed range, or at a forbidden start are
      // skipped.
      if (end > 0xffffffffu || c < arena.start || end > arena.end) continue;
      const AddressRange window{static_cast<std::uint32_t>(c), static_cast<std::uint32_t>(end)};
      if (std::ranges::any_of(fixed_, [&](const AddressRange& r) { return r.overlaps(window); })) continue;
      if (forbidden_start(forbidden, c)) continue;
      blockers.clear();
      // Distance is measured from the top for top-down arenas and from the bottom otherwise.
      Window candidate{0, 0, k, arena.top_down ? arena.end - end : c - arena.start, c};
      bool usable = true;
      for (std::size_t i = 0; i < placements_.size() && usable; ++i) {
        const Placement& p = placements_[i];
        const AllocationRecord& other = context_.record(p.allocation);
        // A blocker overlaps the window and shares a step of the records' own live ranges, not the
        // horizon-clipped steps.
        if (!p.extent.overlaps(window) ||
            !(record.live_from < other.live_until && other.live_from < record.live_until))
          continue;
        // One protected or larger-footprint blocker rules the window out; an equal footprint may
        // be evicted.
        usable = !protected_.contains(p.allocation) && context_.footprint(p.allocation) <= f;
        blockers.push_back(i);
        candidate.blocker_bytes += other.bytes;
      }
      candidate.blockers = blockers.size();
      if (!usable || blockers.empty()) continue;
      if (!best || candidate.score() < best->score()) {
        best = candidate;
        best_blockers = blockers;
      }
    }
  }
  if (!best) return std::nullopt;

  // Evicted allocations lose their address and count as moving again. They go to the end of the
  // queue, so run places them after the current one.
  std::uint32_t evicted_bytes = 0;
  std::vector<bool> evict(placements_.size(), false);
  for (const std::size_t i : best_blockers) {
    const std::size_t b = placements_[i].allocation;
    evict[i] = true;
    evicted_bytes += context_.record(b).bytes;
    placed_.erase(b);
    moving_.insert(b);
    queue_.push_back(b);
  }
  std::vector<Placement> kept;
  kept.reserve(placements_.size() - best_blockers.size());
  // best_blockers index the old vector, so removal goes through the mask; survivors keep their
  // commit order.
  for (std::size_t i = 0; i < placements_.size(); ++i) {
    if (!evict[i]) kept.push_back(placements_[i]);
  }
  placements_ = std::move(kept);
  // a can no longer be chosen as a blocker by any later window in this attempt.
  protected_.insert(a);
  ipu_common::log::debug(kTarget, "defragmented tile allocation window",
                         {{"tile", tile_},
                          {"tensor", record.tensor.value},
                          {"address", fmt::format("0x{:x}", best->start)},
                          {"evicted", best_blockers.size()},
                          {"evicted_bytes", evicted_bytes},
                          {"protected", protected_.size()}});
  return static_cast<std::uint32_t>(best->start);
}

}  // namespace ipu_runtime::compaction
