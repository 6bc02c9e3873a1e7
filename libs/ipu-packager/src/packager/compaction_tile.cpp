// The per-tile procedure of allocation compaction: checks the candidates,
// orders them for each colouring strategy and runs the strategies until one
// places them all; and the forbidden-start scan of self-separated
// allocations.
#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <utility>

#include "compaction_attempt.hpp"
#include "compaction_context.hpp"
#include "ipu_common/log.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/relocation_arenas.hpp"

namespace ipu_runtime::compaction {
namespace {

constexpr std::string_view kTarget = "ipu_runtime::packager";

// The strategy's sort key of candidate i; the lower comes first.
auto sort_key(const Context& context, ColoringStrategyRules rules, std::size_t i) {
  // The key compares, in order: class flag, required-interleaved candidates first, lifetime key,
  // larger footprint first, constrained candidates first, then live_from, live_until and tensor
  // value. The index i comes last, so no two candidates ever compare equal and the order does not
  // depend on the sort being stable.
  const AllocationRecord& r = context.record(i);
  const bool resident = Context::resident(r);
  std::uint8_t class_flag = 0;
  // Under any other class ordering the flag stays 0 for every candidate, so class does not split
  // them.
  if (rules.classes == ClassOrder::ResidentFirst) class_flag = resident ? 0 : 1;
  if (rules.classes == ClassOrder::TransientFirst) class_flag = resident ? 1 : 0;
  // The lifetime key stays 0 unless the rules ask for live_from, either for every candidate or
  // only for transient ones; resident candidates under TransientLiveFrom all share 0.
  std::uint64_t lifetime = 0;
  if (rules.lifetime == LifetimeKey::EveryLiveFrom ||
      (rules.lifetime == LifetimeKey::TransientLiveFrom && !resident))
    lifetime = r.live_from;
  // Footprint descending: compare its complement.
  return std::make_tuple(class_flag, !context.required_interleaved(i), lifetime, ~context.footprint(i),
                         !context.constrained(i), r.live_from, r.live_until, r.tensor.value, i);
}

// max(phase count + 1, largest bounded live_until of the transient candidates).
std::uint64_t horizon(const Context& context, const TileInputs& inputs) {
  // The horizon is at least phase_count + 1: with 10 phases and transient live_until values 9 and
  // 14 it is 14, and with values 9 and 11 it is 11.
  std::uint64_t out = context.phase_count + 1;
  for (const std::size_t i : inputs.transient) out = std::max(out, context.record(i).live_until);
  return out;
}

}  // namespace

std::vector<std::size_t> strategy_order(const Context& context, OfflineSramColoringStrategy strategy,
                                        std::vector<std::size_t> candidates) {
  const ColoringStrategyRules rules = strategy_rules(strategy);
  // The key tuple is rebuilt on each comparison; the sorted copy of `candidates` is what gets
  // returned.
  std::ranges::sort(candidates, [&](std::size_t x, std::size_t y) {
    return sort_key(context, rules, x) < sort_key(context, rules, y);
  });
  return candidates;
}

AddressRanges self_separation_forbidden_starts(std::span<const SelfSeparation> separations,
                                               std::uint32_t footprint, std::span<const SramRegion> arenas) {
  AddressRanges out;
  for (const SramRegion& arena : arenas) {
    // An arena that ends below the footprint can hold no start, and skipping it keeps `last` from
    // wrapping below zero.
    if (arena.end < footprint) continue;
    const std::uint64_t last = arena.end - footprint;
    // Every aligned start at which the footprint still ends inside the arena is tested.
    for (std::uint64_t p = align_up(arena.start); p <= last; p += kAlignment) {
      bool conflict = false;
      for (const SelfSeparation& s : separations) {
        const std::uint64_t first = p + s.first_offset;
        // Both operand addresses are checked against 32 bits before the narrowing casts passed to
        // the element test.
        if (first > 0xffffffffu) fail("self-separation first operand address overflow");
        const std::uint64_t second = p + s.second_offset;
        if (second > 0xffffffffu) fail("self-separation second operand address overflow");
        // A single separation whose two operand spans share an effective element forbids this
        // start, so the scan of the separations stops at the first one.
        if (memory_spans_share_effective_element(static_cast<std::uint32_t>(first), s.first_bytes,
                                                 static_cast<std::uint32_t>(second), s.second_bytes)) {
          conflict = true;
          break;
        }
      }
      if (conflict) {
        // The forbidden range runs to the next aligned start and is clamped to 0xffffffff; the
        // final merge joins neighbouring conflicting starts into one range.
        out.push_back({static_cast<std::uint32_t>(p),
                       static_cast<std::uint32_t>(std::min<std::uint64_t>(p + kAlignment, 0xffffffffu))});
      }
      // The scan stops before the next start would pass 32 bits, since p is cast to 32 bits when
      // recorded.
      if (p + kAlignment > 0xffffffffu) break;
    }
  }
  return merge_address_ranges(std::move(out));
}

std::vector<AllocationMove> place_tile(const Context& context, std::uint16_t tile, const TileInputs& inputs) {
  // Resident candidates come before transient ones here, but that order does not matter: each
  // strategy re-sorts the list.
  std::vector<std::size_t> candidates = inputs.resident;
  candidates.insert(candidates.end(), inputs.transient.begin(), inputs.transient.end());
  if (candidates.empty()) return {};
  // Each candidate is checked before any attempt: its relocation arenas are computed with the
  // result not kept, and its current address plus footprint must fit in 32 bits.
  for (const std::size_t i : candidates) {
    relocation_arenas_for_allocation(context.record(i), context.class_arenas(i),
                                     context.required_interleaved(i));
    if (std::uint64_t{context.record(i).address} + context.footprint(i) > 0xffffffffu) {
      fail("allocation access span overflow during stable placement");
    }
  }
  // Reservations and pinned ranges form the fixed occupancy that every strategy's attempt starts
  // from.
  AddressRanges fixed(context.reservations[tile].begin(), context.reservations[tile].end());
  fixed.insert(fixed.end(), inputs.pinned.begin(), inputs.pinned.end());
  fixed = merge_address_ranges(std::move(fixed));
  const std::uint64_t steps = horizon(context, inputs);

  std::vector<std::string> failures;
  // Strategies run in list order, and the first whose attempt succeeds supplies the placements;
  // each failure message is kept, prefixed by the strategy name.
  for (const OfflineSramColoringStrategy strategy : kOfflineSramColoringStrategies) {
    Attempt attempt(context, tile, fixed, strategy_order(context, strategy, candidates), steps, strategy);
    if (std::optional<std::string> failure = attempt.run()) {
      failures.push_back(fmt::format("{}: {}", strategy_name(strategy), *failure));
      continue;
    }
    if (!failures.empty()) {
      ipu_common::log::debug(
          kTarget, "selected alternate offline SRAM coloring",
          {{"tile", tile}, {"strategy", strategy_name(strategy)}, {"failed_strategies", failures.size()}});
    }
    return attempt.placements();
  }
  // This is reached only when every strategy has failed, and the message lists each failure on its
  // own line.
  fail("all {} offline SRAM coloring strategies failed:\n{}", failures.size(), fmt::join(failures, "\n"));
}

}  // namespace ipu_runtime::compaction
