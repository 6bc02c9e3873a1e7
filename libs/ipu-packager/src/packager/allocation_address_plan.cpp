/*
 * Works out the final address of every allocation record once a list of moves is applied, and
 * keeps, for each tile, the original ranges of the non-alias allocations that moved. The
 * constructor starts from the recorded addresses and overwrites them with the moves. It then looks
 * up each home alias's owner through AllocationReferenceIndex::tensor_span, in parallel chunks.
 * resolve rewrites each alias to its owner's final address plus the offset. moved_overlap later
 * answers whether a span on a tile meets any moved original range, using a binary search over the
 * merged per-tile lists.
 */
#include "ipu_runtime/packager/allocation_address_plan.hpp"

#include <algorithm>
#include <cstdint>

#include "ipu_common/checked.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {

using ipu_compiler::AllocationRecord;

AllocationAddressPlan::AllocationAddressPlan(const ExecutableGraph& graph,
                                             std::span<const AllocationMove> moves,
                                             const AllocationReferenceIndex& index)
    : moved_(graph.schedule.tile_count) {
  const std::vector<AllocationRecord>& records = graph.schedule.allocations.records();
  final_.reserve(records.size());
  for (const AllocationRecord& record : records) final_.push_back(record.address);
  // When one allocation appears in several moves, the last move wins.
  for (const auto& [allocation, address] : moves) {
    if (allocation >= final_.size())
      ipu_common::fatal("allocation move names an allocation outside the store");
    final_[allocation] = address;
  }

  // The alias links, in chunks of the store on the pool (the error of the
  // first failing alias in store order wins).
  std::vector<std::optional<AllocationOwner>> links(records.size());
  constexpr std::size_t kChunk = 4096;
  // The chunk count is rounded up, so 10000 records give 3 chunks; each chunk writes only its own
  // slots of links.
  ipu_common::parallel_for_index((records.size() + kChunk - 1) / kChunk, [&](std::size_t chunk) {
    const std::size_t end = std::min(records.size(), (chunk + 1) * kChunk);
    for (std::size_t i = chunk * kChunk; i < end; ++i) {
      const AllocationRecord& r = records[i];
      if (!r.kind.is_home_alias()) continue;
      links[i] = index.tensor_span(r.kind.source(), r.tile, r.address, r.bytes, r.live_from, r.live_until);
    }
  });
  // Must follow the moves, because an alias's address is derived from its owner's final address.
  resolve(final_, links);

  for (std::size_t i = 0; i < records.size(); ++i) {
    const AllocationRecord& r = records[i];
    // A move back to the original address does not count as moved.
    if (r.kind.is_home_alias() || final_[i] == r.address) continue;
    if (r.tile >= moved_.size()) ipu_common::fatal("moved allocation tile outside the schedule");
    // The original range is kept, not the new one.
    moved_[r.tile].push_back(AddressRange{r.address, r.end()});
  }
  // moved_overlap binary-searches these lists by start, so they are merged once here.
  for (AddressRanges& ranges : moved_) ranges = merge_address_ranges(std::move(ranges));
}

void AllocationAddressPlan::resolve(std::vector<std::uint32_t>& final_addresses,
                                    const std::vector<std::optional<AllocationOwner>>& links) {
  enum class State : std::uint8_t { Open, Resolving, Done };
  std::vector<State> state(final_addresses.size(), State::Open);
  std::vector<std::size_t> chain;
  for (std::size_t start = 0; start < final_addresses.size(); ++start) {
    // Walk the owner links down to a resolved or unlinked allocation, then
    // resolve the chain back up (no recursion: chains may be long).
    std::size_t at = start;
    // The walk stops at an unlinked record, at one finished by an earlier start, or at one already
    // in this chain.
    while (state[at] == State::Open && links[at]) {
      state[at] = State::Resolving;
      chain.push_back(at);
      at = links[at]->allocation;
    }
    // Records from earlier starts are already Done, so only a link back into the current chain
    // reaches this failure.
    if (state[at] == State::Resolving) fail("allocation alias ownership contains a cycle");
    state[at] = State::Done;
    // The chain is unwound from the record nearest the owner outward: with A→B at offset 8, B→C at
    // offset 16 and C at 0x1000, B becomes 0x1010 and then A becomes 0x1018.
    while (!chain.empty()) {
      const std::size_t alias = chain.back();
      chain.pop_back();
      const AllocationOwner& link = *links[alias];
      const std::optional<std::uint32_t> address =
          ipu_common::checked_add(final_addresses[link.allocation], link.offset);
      // checked_add yields nothing when the sum wraps 32 bits.
      if (!address) fail("allocation alias address overflow");
      final_addresses[alias] = *address;
      state[alias] = State::Done;
    }
  }
}

bool AllocationAddressPlan::moved_overlap(std::size_t tile, std::uint32_t address,
                                          std::uint32_t length) const {
  // Rejects spans whose end would wrap 32 bits.
  const std::optional<std::uint32_t> end = ipu_common::checked_add(address, length);
  if (!end) fail("graph address span overflow");
  if (tile >= moved_.size()) fail("graph address tile is outside the allocation plan");
  const AddressRanges& ranges = moved_[tile];
  // The first range starting at or past the end; the one before it is the
  // last that starts below the end.
  const auto after = std::ranges::lower_bound(ranges, *end, {}, &AddressRange::start);
  // Only the range just before `after` can reach past `address`, because the merged ranges do not
  // overlap. With [0x100, 0x200) and [0x300, 0x400), the span 0x250 to 0x270 lands on the first
  // range, whose end 0x200 is not past 0x250, so the result is false.
  return after != ranges.begin() && std::prev(after)->end > address;
}

}  // namespace ipu_runtime
