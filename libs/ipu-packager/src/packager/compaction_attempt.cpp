/*
 * Places one tile's candidates under one strategy. The constructor fills a FIFO queue in strategy
 * order, and run hands each entry to place, returning the first failure text. place gathers the
 * allocation's arenas, the ranges occupied while it is live and its forbidden starts. It then
 * keeps the old address, searches for a gap or defragments, and commit records the result in
 * placements_ and placed_. placed_ and moving_ decide which related allocations' addresses yield
 * forbidden starts. defragment may re-queue evicted allocations, so the queue can grow while run
 * drains it.
 */
#include "compaction_attempt.hpp"

#include <algorithm>
#include <limits>

#include "compaction_search.hpp"
#include "ipu_package/memory_elements.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/relocation_arenas.hpp"

namespace ipu_runtime::compaction {
namespace {

constexpr std::uint64_t kAddressLimit = std::uint64_t{1} << 32;

// The starts that put own_offset..own_offset + own_bytes of an allocation
// into an effective element touched by span start..start + bytes.
void add_element_conflicts(std::uint32_t start, std::uint32_t bytes, std::uint32_t own_offset,
                           std::uint32_t own_bytes, AddressRanges& out) {
  const auto elements = ipu_package::ipu21_effective_memory_elements(start, bytes);
  if (!elements) return;
  for (const ipu_package::MemoryElement& e : *elements) {
    // low is the least start whose own span (start + own_offset, own_bytes long) reaches e.base,
    // and high is the first start that puts the span's beginning at e.end. E.g. element 64..96,
    // own_offset 8 and own_bytes 16 give starts 41..88: start 41 covers 49..65, and start 87
    // begins at 95.
    const std::int64_t low = std::max<std::int64_t>(
        0, std::int64_t{e.base} - std::int64_t{own_offset} - std::int64_t{own_bytes} + 1);
    const std::int64_t high = std::int64_t{e.end} - std::int64_t{own_offset};
    // Empty ranges are dropped, including a negative high when e.end lies below own_offset, and so
    // are ends past 32 bits.
    if (low < high && high <= static_cast<std::int64_t>(kAddressLimit - 1)) {
      out.push_back({static_cast<std::uint32_t>(low), static_cast<std::uint32_t>(high)});
    }
  }
}

}  // namespace

Attempt::Attempt(const Context& context, std::uint16_t tile, const AddressRanges& fixed,
                 std::vector<std::size_t> order, std::uint64_t horizon, OfflineSramColoringStrategy strategy)
    : context_(context),
      tile_(tile),
      fixed_(fixed),
      reservations_(context.reservations[tile]),
      rules_(strategy_rules(strategy)),
      horizon_(horizon) {
  // priority_ keeps each allocation's first position in order, for the diagnostic. moving_ marks
  // every candidate, so forbidden_starts ignores its stored address until it is placed.
  for (std::size_t i = 0; i < order.size(); ++i) {
    priority_.emplace(order[i], i);
    moving_.insert(order[i]);
  }
  queue_.assign(order.begin(), order.end());
}

std::vector<AllocationMove> Attempt::placements() const {
  std::vector<AllocationMove> out;
  out.reserve(placements_.size());
  for (const Placement& p : placements_) out.emplace_back(p.allocation, p.address);
  return out;
}

std::optional<std::string> Attempt::run() {
  while (!queue_.empty()) {
    const std::size_t a = queue_.front();
    queue_.pop_front();
    if (auto failure = place(a)) return failure;
  }
  return std::nullopt;
}

// Half-open live steps clipped to the horizon; a resident (open-ended) record lives until the
// horizon. E.g. live 5..20 with horizon 12 gives 5..12, and a live_from past the horizon gives an
// empty 12..12.
std::pair<std::uint64_t, std::uint64_t> Attempt::steps(std::size_t a) const {
  const AllocationRecord& r = context_.record(a);
  const std::uint64_t lo = std::min(r.live_from, horizon_);
  const std::uint64_t hi = Context::resident(r) ? horizon_ : std::min(r.live_until, horizon_);
  return {lo, hi};
}

// Fixed ranges count at every step. A placement counts only when the intervals share a step, so
// 4..8 and 8..10 do not. The result is merged for the search's binary lookups.
AddressRanges Attempt::occupied(std::uint64_t lo, std::uint64_t hi) const {
  AddressRanges out(fixed_.begin(), fixed_.end());
  for (const Placement& p : placements_) {
    // Some step lies in both lo..hi and p.lo..p.hi.
    if (std::max(lo, p.lo) < std::min(hi, p.hi)) out.push_back(p.extent);
  }
  return merge_address_ranges(std::move(out));
}

AddressRanges Attempt::forbidden_starts(std::size_t a) const {
  AddressRanges out;
  if (const auto* relations = context_.relations(a)) {
    for (const MemoryElementRelation& relation : *relations) {
      std::uint32_t start = relation.other_start;
      // Other-allocation offsets are relative to the other's base: its address from this attempt
      // if placed, none while it is still an unplaced candidate, otherwise its recorded address.
      if (relation.kind == MemoryElementRelation::OtherAllocation) {
        const std::size_t other = relation.other_allocation;
        std::uint32_t base = context_.record(other).address;
        if (const auto it = placed_.find(other); it != placed_.end()) {
          base = it->second;
        } else if (moving_.contains(other)) {
          continue;
        }
        const std::uint64_t absolute = std::uint64_t{base} + relation.other_start;
        if (absolute >= kAddressLimit) continue;
        start = static_cast<std::uint32_t>(absolute);
      }
      add_element_conflicts(start, relation.other_bytes, relation.own_offset, relation.own_bytes, out);
    }
  }
  // A zero-byte allocation occupies nothing, so no reservation forbids it.
  const std::int64_t footprint = context_.footprint(a);
  // Starts from r.start - (footprint - 1) up to r.end make the extent overlap a reservation; e.g.
  // reservation 100..200 and footprint 32 forbid 69..200.
  if (footprint > 0) {
    for (const AddressRange& r : reservations_) {
      const std::int64_t low = std::max<std::int64_t>(0, std::int64_t{r.start} - (footprint - 1));
      if (low < r.end) out.push_back({static_cast<std::uint32_t>(low), r.end});
    }
  }
  if (context_.self_separations(a) != nullptr) {
    // The precomputed ranges for this shape; at throws if the cache lacks the key.
    const AddressRanges& cached = context_.forbidden_starts.at(context_.key(a));
    out.insert(out.end(), cached.begin(), cached.end());
  }
  return merge_address_ranges(std::move(out));
}

bool Attempt::keeps_old_address(std::size_t a, std::span<const SramRegion> arenas,
                                std::span<const AddressRange> occupied,
                                std::span<const AddressRange> forbidden) const {
  // Only constrained allocations stay put: the whole old footprint must lie in one arena, the old
  // address must not be forbidden and the extent must miss every occupied range.
  if (!context_.constrained(a)) return false;
  const AllocationRecord& r = context_.record(a);
  const std::uint64_t end = std::uint64_t{r.address} + context_.footprint(a);
  const bool inside = std::ranges::any_of(
      arenas, [&](const SramRegion& arena) { return arena.start <= r.address && end <= arena.end; });
  if (!inside || forbidden_start(forbidden, r.address)) return false;
  const AddressRange extent = context_.extent_at(a, r.address);
  return std::ranges::none_of(occupied, [&](const AddressRange& o) { return o.overlaps(extent); });
}

bool Attempt::best_fit(std::size_t a) const {
  if (!context_.allow_resident_relocation) return false;
  switch (rules_.best_fit) {
    case BestFit::Never:
      return false;
    case BestFit::ResidentOnly:
      return Context::resident(context_.record(a));
    case BestFit::Always:
      return true;
  }
  return false;
}

std::optional<std::string> Attempt::place(std::size_t a) {
  std::vector<SramRegion> arenas;
  try {
    arenas = relocation_arenas_for_allocation(context_.record(a), context_.class_arenas(a),
                                              context_.required_interleaved(a));
  } catch (const RuntimeError& e) {
    return std::string(e.what());
  }
  const auto [lo, hi] = steps(a);
  const AddressRanges occupied_now = occupied(lo, hi);
  const AddressRanges forbidden = forbidden_starts(a);
  // Order of tries: old address, then gap search, then defragmentation (which may evict placements
  // back to the queue); the diagnostic comes only when all fail.
  if (keeps_old_address(a, arenas, occupied_now, forbidden)) {
    commit(a, context_.record(a).address);
    return std::nullopt;
  }
  std::optional<std::uint32_t> address =
      search_free_start(SearchRequest{arenas, occupied_now, forbidden, context_.footprint(a), best_fit(a)});
  if (!address && context_.allow_resident_relocation) address = defragment(a, arenas, forbidden);
  if (!address) return diagnostic(a, arenas, occupied_now, forbidden);
  commit(a, *address);
  return std::nullopt;
}

void Attempt::commit(std::size_t a, std::uint32_t address) {
  const auto [lo, hi] = steps(a);
  placements_.push_back(Placement{a, address, context_.extent_at(a, address), lo, hi});
  placed_[a] = address;
}

}  // namespace ipu_runtime::compaction
