/*
 * Finds a free aligned start for an allocation. search_free_start walks the gaps between occupied
 * ranges in each arena, top-down or bottom-up as the arena says, and inside a gap steps past
 * forbidden ranges found by binary search. First fit returns the first candidate in arena order.
 * Best fit keeps the least wasteful one. occupied and forbidden must be sorted by start and
 * disjoint, as merged ranges are.
 */
#include "compaction_search.hpp"

#include <algorithm>
#include <tuple>

namespace ipu_runtime::compaction {
namespace {

// An end above this no longer fits a 32-bit range.
constexpr std::uint64_t kAddressLimit = 0xffffffffu;

// The forbidden range holding `start`, or null.
const AddressRange* containing(std::span<const AddressRange> forbidden, std::uint64_t start) {
  // The last range starting at or before start; it is a hit only when start lies below its end.
  auto it = std::upper_bound(forbidden.begin(), forbidden.end(), start,
                             [](std::uint64_t value, const AddressRange& r) { return value < r.start; });
  if (it == forbidden.begin()) return nullptr;
  --it;
  return start < it->end ? &*it : nullptr;
}

// Highest aligned start in low..high with its end at most high.
std::optional<std::uint64_t> top_down_candidate(std::uint64_t low, std::uint64_t high,
                                                std::uint64_t footprint,
                                                std::span<const AddressRange> forbidden) {
  // E.g. high 300 and footprint 64 give 224; a forbidden range 200..240 moves it to
  // align_down(199) = 192.
  if (high < footprint) return std::nullopt;
  std::uint64_t c = align_down(high - footprint);
  if (c < low) return std::nullopt;
  while (const AddressRange* f = containing(forbidden, c)) {
    // A forbidden range starting at 0 leaves no lower start.
    if (f->start == 0) return std::nullopt;
    c = align_down(std::uint64_t{f->start} - 1);
    if (c < low) return std::nullopt;
  }
  return c;
}

// Lowest aligned start from `low` whose end is at most high.
std::optional<std::uint64_t> bottom_up_candidate(std::uint64_t low, std::uint64_t high,
                                                 std::uint64_t footprint,
                                                 std::span<const AddressRange> forbidden) {
  std::uint64_t c = low;
  if (c + footprint > high) return std::nullopt;
  while (const AddressRange* f = containing(forbidden, c)) {
    // Jumps to the first aligned start past the forbidden range.
    c = align_up(f->end);
    if (c + footprint > kAddressLimit || c + footprint > high) return std::nullopt;
  }
  return c;
}

struct Found {
  std::uint64_t waste = 0;
  std::size_t arena = 0;
  std::uint64_t address = 0;
};

// Calls visit(candidate, gap start, gap end) for every gap of the arena that
// holds a candidate, in walk order, until visit returns true.
template <typename Visit>
bool walk_arena(const SramRegion& arena, const SearchRequest& request, Visit&& visit) {
  const std::uint64_t start = arena.start;
  const std::uint64_t end = arena.end;
  const std::uint64_t f = request.footprint;
  const auto occupied = request.occupied;
  if (arena.top_down) {
    // Walks occupied from its highest range down; each gap runs from a range's end to the start of
    // the range above it, or to the arena end.
    std::uint64_t hi = end;
    for (auto r = occupied.rbegin(); r != occupied.rend(); ++r) {
      if (r->start >= hi || r->end <= start) continue;
      if (auto c = top_down_candidate(r->end, hi, f, request.forbidden); c && visit(*c, r->end, hi))
        return true;
      hi = r->start;
      if (hi <= start) break;
    }
    if (auto c = top_down_candidate(start, hi, f, request.forbidden); c && visit(*c, start, hi)) return true;
    return false;
  }
  std::uint64_t lo = align_up(start);
  for (const AddressRange& r : occupied) {
    if (r.end <= lo || r.start >= end) continue;
    if (auto c = bottom_up_candidate(lo, r.start, f, request.forbidden); c && visit(*c, lo, r.start))
      return true;
    lo = align_up(r.end);
    if (lo >= end) break;
  }
  if (auto c = bottom_up_candidate(lo, end, f, request.forbidden); c && visit(*c, lo, end)) return true;
  return false;
}

}  // namespace

bool forbidden_start(std::span<const AddressRange> forbidden, std::uint64_t start) {
  return containing(forbidden, start) != nullptr;
}

std::optional<std::uint32_t> search_free_start(const SearchRequest& request) {
  std::optional<Found> best;
  for (std::size_t k = 0; k < request.arenas.size(); ++k) {
    const bool stop = walk_arena(
        request.arenas[k], request, [&](std::uint64_t c, std::uint64_t gap_start, std::uint64_t gap_end) {
          // Waste is the gap's spare bytes: gap 128..256 with footprint 64 wastes 64.
          const std::uint64_t size = gap_end > gap_start ? gap_end - gap_start : 0;
          const Found found{size > request.footprint ? size - request.footprint : 0, k, c};
          if (!request.best_fit) {
            best = found;
            return true;
          }
          if (!best || std::tie(found.waste, found.arena, found.address) <
                           std::tie(best->waste, best->arena, best->address)) {
            best = found;
          }
          return false;
        });
    // Only first fit stops early. Best fit visits every gap of every arena, and on equal waste the
    // lower arena, then the lower address, wins.
    if (stop) break;
  }
  if (!best) return std::nullopt;
  return static_cast<std::uint32_t>(best->address);
}

}  // namespace ipu_runtime::compaction
