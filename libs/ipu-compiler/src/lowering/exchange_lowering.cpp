#include "ipu_compiler/lowering/exchange_lowering.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/log.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_compiler/lowering/exchange_grouping.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_exchange/plan_builder.hpp"
#include "ipu_exchange/programs.hpp"
#include "lowering_support.hpp"

namespace ipu_compiler {
namespace {

namespace log = ipu_common::log;

constexpr std::string_view kTarget = "ipu_compiler";

struct CachedPhase {
  std::vector<LoweredExchangeEpoch> epochs;
  ExchangeCost cost;
};

// Runs an encoder call, turning its error into the compiler's.
template <typename F>
decltype(auto) encode(F&& f) {
  try {
    return f();
  } catch (const ipu_exchange::ExchangeError& error) {
    throw CompileError::exchange(error);
  }
}

std::string words_text(std::span<const std::uint32_t> words) {
  return fmt::format("[{:#010x}]", fmt::join(words, ", "));
}

// The address of the copy of `tensor` staged on `tile` by an earlier exchange
// phase and live at `phase`: the first staging record of the tensor on the
// tile filled in a phase q < `phase` with live_from <= `phase` < live_until.
// Such a copy is what makes a staged tensor present on a tile; it is read
// straight from the record chain, so every phase can be resolved on its own.
std::optional<std::uint32_t> staged_copy(const AllocationIndex& index, TensorId tensor, std::uint16_t tile,
                                         std::size_t phase) {
  std::optional<std::uint32_t> found;
  lowering_detail::for_each_in_chain(index, tensor, [&](const AllocationRecord& record) {
    if (record.tile != tile) return true;
    const std::optional<std::size_t> q = lowering_detail::staging_phase(record);
    if (!q || *q >= phase || !record.is_live_at(phase)) return true;
    found = record.address;
    return false;
  });
  return found;
}

// The producers of a tensor on a tile, for the missing-source message.
std::string producers_text(const Schedule& schedule, TensorId tensor, std::uint16_t tile) {
  std::string out;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    const Phase::Compute* compute = schedule.phases[p].if_compute();
    if (compute == nullptr) continue;
    for (const auto& command : compute->commands) {
      if (command->tile != tile || command->output != tensor) continue;
      if (!out.empty()) out += ",";
      out += fmt::format("{}/{}", p, command->key->kernel);
    }
  }
  return out;
}

// Address of the first staging record of `tensor` on `tile` filled in phase
// `phase` (any lifetime).
std::optional<std::uint32_t> staging_of_phase(const AllocationIndex& index, TensorId tensor,
                                              std::uint16_t tile, std::size_t phase) {
  std::optional<std::uint32_t> found;
  lowering_detail::for_each_in_chain(index, tensor, [&](const AllocationRecord& record) {
    if (record.tile != tile) return true;
    if (lowering_detail::staging_phase(record) != phase) return true;
    found = record.address;
    return false;
  });
  return found;
}

// The direct staging address of each (tensor, destination) of one phase; a
// later transfer overrides an earlier one. Built on first use: only relays
// need it.
struct DirectStaging {
  std::span<const Transfer> transfers;
  std::optional<absl::flat_hash_map<TensorOnTile, std::uint32_t>> by_destination;

  std::optional<std::uint32_t> find(const TensorOnTile& key) {
    if (!by_destination) {
      by_destination.emplace();
      for (const Transfer& t : transfers) {
        if (t.staging) (*by_destination)[TensorOnTile{t.tensor, t.destination}] = *t.staging;
      }
    }
    auto it = by_destination->find(key);
    if (it == by_destination->end()) return std::nullopt;
    return it->second;
  }
};

// One exchange phase on its way through the lowering.
struct PhaseWork {
  std::size_t phase = 0;
  std::vector<ResolvedTransfer> resolved;
  std::size_t hash = 0;                // of `resolved`, the phase cache key
  std::exception_ptr error;            // the phase's failure, raised in phase order
  std::size_t served_by = SIZE_MAX;    // a cache hit: the earlier phase whose result it copies
  std::optional<CachedPhase> lowered;  // a miss: its result
};

// The phase cache key: a resolved transfer list with its hash computed once.
struct CacheKey {
  const PhaseWork* work;
  friend bool operator==(const CacheKey& a, const CacheKey& b) {
    return a.work->resolved == b.work->resolved;
  }
  template <typename H>
  friend H AbslHashValue(H h, const CacheKey& k) {
    return H::combine(std::move(h), k.work->hash);
  }
};

// Every exchange phase depends only on the schedule and the allocation index,
// so the phases are resolved on the pool, then matched against the phase
// cache in phase order, then the distinct ones are lowered on the pool. The
// first failure in phase order is the one raised.
class PhaseLowering {
 public:
  PhaseLowering(const Schedule& schedule, const ipu_exchange::Topology& topology,
                const AllocationIndex& index, bool record_groups)
      : schedule_(schedule), topology_(topology), index_(index), record_groups_(record_groups) {}

  std::vector<LoweredExchangePhase> run() {
    if (topology_.size() < schedule_.tile_count) fail_graph("exchange topology has too few tiles");
    std::vector<PhaseWork> work;
    for (std::size_t p = 0; p < schedule_.phases.size(); ++p) {
      if (schedule_.phases[p].is_exchange()) work.emplace_back().phase = p;
    }
    const auto guarded = [&](PhaseWork& w, auto&& step) {
      try {
        step();
      } catch (const CompileError&) {
        w.error = std::current_exception();
      }
    };

    ipu_common::parallel_for_index(work.size(), [&](std::size_t i) {
      PhaseWork& w = work[i];
      guarded(w, [&] {
        const auto& transfers = schedule_.phases[w.phase].exchange().transfers;
        validate_transfers(transfers);
        w.resolved = resolve(w.phase, transfers);
        w.hash = absl::Hash<std::vector<ResolvedTransfer>>{}(w.resolved);
      });
    });

    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
    std::vector<std::size_t> distinct;
    absl::flat_hash_map<CacheKey, std::size_t> cache;
    for (std::size_t i = 0; i < work.size() && !work[i].error; ++i) {
      if (!record_groups_) {
        auto [it, inserted] = cache.try_emplace(CacheKey{&work[i]}, i);
        if (!inserted) {
          work[i].served_by = it->second;
          ++hits;
          continue;
        }
      }
      ++misses;
      distinct.push_back(i);
    }

    ipu_common::parallel_for_index(distinct.size(), [&](std::size_t k) {
      PhaseWork& w = work[distinct[k]];
      guarded(w, [&] { w.lowered = lower_phase(w); });
    });

    std::vector<LoweredExchangePhase> out;
    out.reserve(work.size());
    std::uint64_t launches = 0;
    for (const PhaseWork& w : work) {
      if (w.error) std::rethrow_exception(w.error);
      const CachedPhase& lowered = w.served_by == SIZE_MAX ? *w.lowered : *work[w.served_by].lowered;
      out.push_back(LoweredExchangePhase{lowered.epochs, w.phase, lowered.cost});
      launches += lowered.cost.launches;
    }
    log::info(kTarget, "lowered exchange schedule",
              {{"phases", out.size()},
               {"launches", launches},
               {"phase_cache_hits", hits},
               {"phase_cache_misses", misses}});
    return out;
  }

 private:
  std::vector<ResolvedTransfer> resolve(std::size_t p, std::span<const Transfer> transfers) const {
    DirectStaging direct{transfers, std::nullopt};
    std::vector<ResolvedTransfer> resolved;
    resolved.reserve(transfers.size());
    for (const Transfer& t : transfers) {
      resolved.push_back(ResolvedTransfer{t.bytes, source_address(p, t, direct), destination_address(p, t),
                                          t.source, t.destination});
    }
    return resolved;
  }

  std::uint32_t source_address(std::size_t p, const Transfer& t, DirectStaging& direct) const {
    // Present on the source tile: a staged copy of an earlier phase, else a live home.
    if (auto staged = staged_copy(index_, t.tensor, t.source, p)) return *staged;
    if (auto home = lowering_detail::live_home_address(index_, t.tensor, t.source, p)) return *home;
    // Relayed inside this phase: delivered to the source tile by another transfer.
    if (auto relayed = direct.find(TensorOnTile{t.tensor, t.source})) return *relayed;
    if (auto staging = staging_of_phase(index_, t.tensor, t.source, p)) return *staging;
    fail_memory("missing source allocation for tensor {} on tile {} at phase {}; homes: {}; producers: {}",
                t.tensor, t.source, p, index_.home_lifetimes(t.tensor, t.source),
                producers_text(schedule_, t.tensor, t.source));
  }

  std::uint32_t destination_address(std::size_t p, const Transfer& t) const {
    if (t.staging) return *t.staging;
    if (auto staging = staging_of_phase(index_, t.tensor, t.destination, p)) return *staging;
    fail_memory("missing staging address for tensor {} on tile {}", t.tensor, t.destination);
  }

  CachedPhase lower_phase(const PhaseWork& w) const {
    const auto& transfers = schedule_.phases[w.phase].exchange().transfers;
    const std::vector<ExchangeWave> waves = order_exchange_waves(
        w.phase, transfers, w.resolved, topology_.size(), [&](TensorId tensor, std::uint16_t tile) {
          // The source is on its tile from the start exactly when it resolved
          // to a staged copy or a live home; a home that is not live at this
          // phase holds nothing to send, so a relay through its tile waits
          // for the delivery.
          return staged_copy(index_, tensor, tile, w.phase).has_value() ||
                 index_.live_home(tensor, tile, w.phase) != nullptr;
        });
    return build_programs(waves);
  }

  CachedPhase build_programs(const std::vector<ExchangeWave>& waves) const {
    absl::btree_map<std::uint16_t, ipu_exchange::PlanProgramBuilder> builders;
    std::vector<LoweredExchangeGroup> recorded;
    std::uint64_t end = 0;
    std::uint64_t words = 0;
    const bool debug = log::enabled(log::Level::Debug, kTarget);
    for (const ExchangeWave& wave : waves) {
      const std::uint64_t start = end == 0 ? 0 : end + 1;
      for (const PendingGroup& group : wave) {
        if (group.bytes == 0 || group.bytes % 4 != 0) {
          fail_graph("tensor {} exchange size is not whole words", group.tensor);
        }
        const std::uint32_t count = group.bytes / 4;
        ipu_exchange::NineWordProgram sender{};
        std::vector<ipu_exchange::NineWordProgram> receivers;
        std::vector<std::uint16_t> destinations;
        destinations.reserve(group.destinations.size());
        for (const auto& [tile, address] : group.destinations) destinations.push_back(tile);
        encode([&] {
          if (start == 0 && destinations.size() == 1) {
            ipu_exchange::PointToPointExchange copy =
                topology_.point_to_point(group.source_tile, destinations[0], count);
            sender = copy.sender;
            receivers.push_back(
                ipu_exchange::finalize_point_receiver(copy.receiver, topology_.physical(group.source_tile)));
          } else {
            ipu_exchange::MulticastExchange copy =
                topology_.multicast(group.source_tile, destinations, count, 0);
            sender = copy.sender;
            receivers = std::move(copy.receivers);
            const auto shift = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(start, std::numeric_limits<std::uint32_t>::max()));
            ipu_exchange::offset_plan(sender, shift);
            for (auto& receiver : receivers) ipu_exchange::offset_plan(receiver, shift);
          }
          ipu_exchange::patch_sender_address(sender, group.source_address);
          for (std::size_t k = 0; k < receivers.size(); ++k) {
            ipu_exchange::patch_receiver_address(receivers[k], group.destinations[k].second);
          }
        });
        if (debug) {
          std::vector<std::uint32_t> addresses;
          std::vector<std::string> receiver_texts;
          for (const auto& [tile, address] : group.destinations) addresses.push_back(address);
          for (const auto& receiver : receivers) receiver_texts.push_back(words_text(receiver));
          log::debug(kTarget, "lowered multicast rows",
                     {{"source", group.source_tile},
                      {"destinations", fmt::format("[{}]", fmt::join(destinations, ", "))},
                      {"destination_addresses", words_text(addresses)},
                      {"sender", words_text(sender)},
                      {"receivers", fmt::format("[{}]", fmt::join(receiver_texts, ", "))}});
        }
        std::uint32_t length = 0;
        encode([&] {
          builders[group.source_tile].append_scheduled_row(sender);
          length = ipu_exchange::plan_event_cycles(sender);
          for (std::size_t k = 0; k < receivers.size(); ++k) {
            builders[destinations[k]].append_scheduled_row(receivers[k]);
            length = std::max(length, ipu_exchange::plan_event_cycles(receivers[k]));
          }
        });
        end = std::max<std::uint64_t>(end, length);
        words += count;
        if (record_groups_) {
          recorded.push_back(LoweredExchangeGroup{std::move(destinations), std::move(receivers), group.tensor,
                                                  group.bytes, sender, group.source_tile});
        }
      }
    }
    CachedPhase out;
    out.cost = ExchangeCost{end, words, waves.empty() ? 0u : 1u};
    if (waves.empty()) return out;
    LoweredExchangeEpoch epoch;
    epoch.groups = std::move(recorded);
    const auto total = static_cast<std::uint32_t>(end);  // every length came from a 32-bit count
    auto programs = std::make_shared<ExchangePrograms>();
    for (auto& [tile, builder] : builders) {
      std::vector<std::uint32_t> plan = encode([&] { return std::move(builder).finish(total); });
      programs->emplace(tile, std::make_shared<const std::vector<std::uint32_t>>(std::move(plan)));
    }
    epoch.programs = std::move(programs);
    if (debug) {
      std::string rows;
      for (const auto& [tile, plan] : *epoch.programs) {
        if (!rows.empty()) rows += ", ";
        rows += fmt::format("{}: {}", tile, words_text(*plan));
      }
      log::debug(kTarget, "composed exchange programs", {{"horizon", end}, {"tile_rows", "{" + rows + "}"}});
    }
    epoch.cost = out.cost;
    out.epochs.push_back(std::move(epoch));
    return out;
  }

  const Schedule& schedule_;
  const ipu_exchange::Topology& topology_;
  const AllocationIndex& index_;
  bool record_groups_;
};

}  // namespace

void validate_transfers(std::span<const Transfer> transfers) {
  // A direct staging region keyed by (tile << 32 | start), with its end.
  struct Region {
    std::uint64_t key;
    std::uint32_t end;
  };
  const auto before = [](const Region& a, const Region& b) {
    return a.key != b.key ? a.key < b.key : a.end < b.end;
  };
  std::vector<Region> regions;
  absl::flat_hash_set<TensorOnTile> seen;
  seen.reserve(transfers.size());
  for (const Transfer& t : transfers) {
    if (t.source == t.destination || t.bytes == 0) fail_graph("invalid exchange transfer");
    if (t.staging) {
      if (*t.staging % 4 != 0) fail_graph("exchange staging address is not word aligned");
      const auto end = ipu_common::checked_add(*t.staging, t.bytes);
      if (!end) fail_memory("exchange staging address overflow");
      regions.push_back(Region{std::uint64_t{t.destination} << 32 | *t.staging, *end});
    }
    if (!seen.insert(TensorOnTile{t.tensor, t.destination}).second) {
      fail_graph("multiple sends target one tensor region in an epoch");
    }
  }
  // Planners usually emit transfers in tile order; otherwise the regions are
  // bucketed by tile, and only tiles with several regions are sorted.
  if (!std::is_sorted(regions.begin(), regions.end(), before)) {
    std::uint64_t last_tile = 0;
    for (const Region& r : regions) last_tile = std::max(last_tile, r.key >> 32);
    std::vector<std::uint32_t> first(last_tile + 2, 0);
    for (const Region& r : regions) ++first[(r.key >> 32) + 1];
    for (std::size_t t = 1; t < first.size(); ++t) first[t] += first[t - 1];
    std::vector<std::uint32_t> cursor(first.begin(), first.end() - 1);
    std::vector<Region> bucketed(regions.size());
    for (const Region& r : regions) bucketed[cursor[r.key >> 32]++] = r;
    for (std::size_t t = 0; t + 1 < first.size(); ++t) {
      if (first[t + 1] - first[t] > 1)
        std::sort(bucketed.begin() + first[t], bucketed.begin() + first[t + 1], before);
    }
    regions = std::move(bucketed);
  }
  for (std::size_t i = 1; i < regions.size(); ++i) {
    const Region& a = regions[i - 1];
    const Region& b = regions[i];
    if ((a.key >> 32) == (b.key >> 32) && a.end > static_cast<std::uint32_t>(b.key)) {
      fail_memory("direct exchange staging regions overlap on one tile");
    }
  }
}

std::vector<LoweredExchangePhase> lower_exchanges_with_index(const Schedule& schedule,
                                                             const ipu_exchange::Topology& topology,
                                                             const AllocationIndex& index,
                                                             bool record_groups) {
  return PhaseLowering(schedule, topology, index, record_groups).run();
}

}  // namespace ipu_compiler
