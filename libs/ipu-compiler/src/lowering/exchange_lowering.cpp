#include "ipu_compiler/exchange_lowering.hpp"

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
#include "ipu_compiler/exchange_grouping.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_exchange/plan_builder.hpp"
#include "ipu_exchange/programs.hpp"
#include "lowering_support.hpp"

namespace ipu_compiler {
namespace {

namespace log = ipu_common::log;
using lowering_detail::fail_graph;
using lowering_detail::fail_memory;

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

// Staged copies of earlier phases, advanced phase by phase.
class StagedCopies {
 public:
  StagedCopies(std::span<const AllocationRecord> records, std::size_t phase_count)
      : additions_(phase_count), removals_(phase_count) {
    for (const AllocationRecord& record : records) {
      const std::optional<std::size_t> q = lowering_detail::staging_phase(record);
      if (!q) continue;
      const std::uint64_t after = *q == std::numeric_limits<std::size_t>::max() ? kOpenEnd : *q + 1;
      const std::uint64_t first = std::max<std::uint64_t>(after, record.live_from);
      if (first >= record.live_until || first >= phase_count) continue;
      const TensorOnTile key{record.tensor, record.tile};
      additions_[first].push_back(key);
      if (record.live_until < phase_count) removals_[record.live_until].push_back(key);
    }
  }

  void advance_to(std::size_t phase) {
    for (const TensorOnTile& key : removals_[phase]) {
      auto it = counts_.find(key);
      if (it == counts_.end() || it->second == 0) fail_graph("staging lifetime removal underflow");
      if (--it->second == 0) {
        counts_.erase(it);
        live_.erase(key);
      }
    }
    for (const TensorOnTile& key : additions_[phase]) {
      ++counts_[key];
      live_.insert(key);
    }
  }

  const TensorOnTileSet& live() const { return live_; }

 private:
  std::vector<std::vector<TensorOnTile>> additions_;
  std::vector<std::vector<TensorOnTile>> removals_;
  absl::flat_hash_map<TensorOnTile, std::size_t> counts_;
  TensorOnTileSet live_;
};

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
std::optional<std::uint32_t> staging_of_phase(const AllocationIndex& index, TensorId tensor, std::uint16_t tile,
                                              std::size_t phase) {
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

class PhaseLowering {
 public:
  PhaseLowering(const Schedule& schedule, const ipu_exchange::Topology& topology, const AllocationIndex& index,
                bool record_groups)
      : schedule_(schedule), topology_(topology), index_(index), record_groups_(record_groups) {}

  std::vector<LoweredExchangePhase> run() {
    if (topology_.size() < schedule_.tile_count) fail_graph("exchange topology has too few tiles");
    validate_all_phases();
    StagedCopies staged(index_.records(), schedule_.phases.size());
    std::vector<LoweredExchangePhase> out;
    std::uint64_t launches = 0;
    for (std::size_t p = 0; p < schedule_.phases.size(); ++p) {
      staged.advance_to(p);
      const Phase::Exchange* exchange = schedule_.phases[p].if_exchange();
      if (exchange == nullptr) continue;
      out.push_back(lower_phase(p, exchange->transfers, staged.live()));
      launches += out.back().cost.launches;
    }
    log::info(kTarget, "lowered exchange schedule",
              {{"phases", out.size()},
               {"launches", launches},
               {"phase_cache_hits", hits_},
               {"phase_cache_misses", misses_}});
    return out;
  }

 private:
  std::vector<ResolvedTransfer> resolve(std::size_t p, std::span<const Transfer> transfers,
                                        const TensorOnTileSet& live) const {
    DirectStaging direct{transfers, std::nullopt};
    std::vector<ResolvedTransfer> resolved;
    resolved.reserve(transfers.size());
    for (const Transfer& t : transfers) {
      resolved.push_back(ResolvedTransfer{t.bytes, source_address(p, t, live, direct),
                                          destination_address(p, t), t.source, t.destination});
    }
    return resolved;
  }

  std::uint32_t source_address(std::size_t p, const Transfer& t, const TensorOnTileSet& live,
                               DirectStaging& direct) const {
    const bool staged = live.contains(TensorOnTile{t.tensor, t.source});
    std::optional<std::uint32_t> home;
    if (!staged) home = lowering_detail::live_home_address(index_, t.tensor, t.source, p);
    if (staged || home) {
      std::optional<std::uint32_t> found;
      lowering_detail::for_each_in_chain(index_, t.tensor, [&](const AllocationRecord& record) {
        if (record.tile != t.source) return true;
        const std::optional<std::size_t> q = lowering_detail::staging_phase(record);
        if (!q || *q >= p || record.live_from > p || p >= record.live_until) return true;
        found = record.address;
        return false;
      });
      if (found) return *found;
      if (!home) home = lowering_detail::live_home_address(index_, t.tensor, t.source, p);
      if (home) return *home;
    }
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

  // Transfer validation needs nothing from earlier phases, so every phase is
  // checked up front on the pool; a phase's failure is raised when the
  // phase-by-phase walk reaches it, so earlier failures still come first.
  void validate_all_phases() {
    invalid_.assign(schedule_.phases.size(), nullptr);
    ipu_common::parallel_for_index(schedule_.phases.size(), [&](std::size_t p) {
      const Phase::Exchange* exchange = schedule_.phases[p].if_exchange();
      if (exchange == nullptr) return;
      try {
        validate_transfers(exchange->transfers);
      } catch (const CompileError&) {
        invalid_[p] = std::current_exception();
      }
    });
  }

  LoweredExchangePhase lower_phase(std::size_t p, std::span<const Transfer> transfers, const TensorOnTileSet& live) {
    if (invalid_[p]) std::rethrow_exception(invalid_[p]);
    std::vector<ResolvedTransfer> resolved = resolve(p, transfers, live);
    if (!record_groups_) {
      if (auto it = cache_.find(resolved); it != cache_.end()) {
        ++hits_;
        return LoweredExchangePhase{it->second.epochs, p, it->second.cost};
      }
    }
    ++misses_;
    const std::vector<ExchangeWave> waves = order_exchange_waves(
        p, transfers, resolved, topology_.size(), live,
        [this](TensorId tensor, std::uint16_t tile) { return lowering_detail::has_home_on_tile(index_, tensor, tile); });
    CachedPhase lowered = build_programs(waves);
    LoweredExchangePhase out{lowered.epochs, p, lowered.cost};
    if (!record_groups_) cache_.emplace(std::move(resolved), std::move(lowered));
    return out;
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
            ipu_exchange::PointToPointExchange copy = topology_.point_to_point(group.source_tile, destinations[0], count);
            sender = copy.sender;
            receivers.push_back(
                ipu_exchange::finalize_point_receiver(copy.receiver, topology_.physical(group.source_tile)));
          } else {
            ipu_exchange::MulticastExchange copy = topology_.multicast(group.source_tile, destinations, count, 0);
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
  absl::flat_hash_map<std::vector<ResolvedTransfer>, CachedPhase> cache_;
  std::vector<std::exception_ptr> invalid_;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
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
      if (first[t + 1] - first[t] > 1) std::sort(bucketed.begin() + first[t], bucketed.begin() + first[t + 1], before);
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
                                                             const AllocationIndex& index, bool record_groups) {
  return PhaseLowering(schedule, topology, index, record_groups).run();
}

}  // namespace ipu_compiler
