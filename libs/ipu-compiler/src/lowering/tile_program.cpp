/*
 * Turns a schedule into one step list per tile, made of exchange-epoch programs, lowered kernel
 * commands with resolved operand addresses, and optional idle markers.
 * prepare_tile_program_lowering does the shared work once: it checks tile numbers, builds the
 * allocation index, lowers the exchanges, maps schedule phases to lowered exchange phases, files
 * commands and direct-staging transfers per tile, and builds a tile-by-epoch table of exchange
 * programs. TileProgramLowering::lower is const and walks the phases for one tile using those
 * tables. This lets lower_all run it for every tile in parallel and keep the results in tile
 * order.
 */
#include "ipu_compiler/lowering/tile_program.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "ipu_common/fatal.hpp"
#include "ipu_common/log.hpp"
#include "ipu_common/parallel.hpp"
#include "lowering_support.hpp"

namespace ipu_compiler {
namespace {

namespace log = ipu_common::log;
using Clock = std::chrono::steady_clock;

// The direct staging addresses a tile received in the last exchange phase,
// tensor -> address. A tile receives a handful of tensors per phase, so they
// are searched in a short list; a hash map takes over for long lists.
class StagedAddresses {
 public:
  // An entry lives in exactly one store at a time, so both must be empty.
  bool empty() const { return list_.empty() && map_.empty(); }
  // Clearing both stores lets the next assignments start in the list again.
  void clear() {
    list_.clear();
    if (!map_.empty()) map_.clear();
  }
  // A later address for the same tensor replaces the earlier one.
  void assign(TensorId tensor, std::uint32_t address) {
    if (!map_.empty()) {
      map_.insert_or_assign(tensor, address);
      return;
    }
    for (auto& [t, a] : list_) {
      if (t == tensor) {
        a = address;
        return;
      }
    }
    list_.emplace_back(tensor, address);
    // The seventeenth distinct tensor moves the whole list into the map and empties the list. From
    // then on, assign and find use only the map until clear.
    if (list_.size() > kListLimit) {
      map_.insert(list_.begin(), list_.end());
      list_.clear();
    }
  }
  std::optional<std::uint32_t> find(TensorId tensor) const {
    if (!map_.empty()) {
      auto it = map_.find(tensor);
      if (it == map_.end()) return std::nullopt;
      return it->second;
    }
    for (const auto& [t, a] : list_) {
      if (t == tensor) return a;
    }
    return std::nullopt;
  }

 private:
  static constexpr std::size_t kListLimit = 16;
  absl::InlinedVector<std::pair<TensorId, std::uint32_t>, 8> list_;
  absl::flat_hash_map<TensorId, std::uint32_t> map_;
};

// The cast truncates toward zero, so 1.9 ms logs as 1.
std::uint64_t whole_ms(Clock::duration d) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Fills the per-tile epoch table, one epoch per task.
void index_epoch_programs(TileProgramLowering& out) {
  std::vector<const LoweredExchangeEpoch*> epochs;
  out.first_epoch.clear();
  out.first_epoch.reserve(out.exchange_phases.size());
  // first_epoch[i] is the number of epochs in the lowered exchange phases before i, so epoch e of
  // phase i has flat number first_epoch[i] + e. With 2 and 3 epochs, first_epoch is {0, 2} and the
  // flat numbers run from 0 to 4.
  for (const LoweredExchangePhase& phase : out.exchange_phases) {
    out.first_epoch.push_back(epochs.size());
    for (const LoweredExchangeEpoch& epoch : phase.epochs) epochs.push_back(&epoch);
  }
  const std::size_t tiles = out.schedule->tile_count;
  // A null entry means the tile has no program in that epoch, and lower substitutes the idle
  // exchange program.
  out.epoch_programs_by_tile.assign(tiles, std::vector<const ExchangeWords*>(epochs.size(), nullptr));
  // Task n writes only column n of each tile's row, so tasks touch distinct elements. A tile
  // number at or above the tile count goes to ipu_common::fatal.
  ipu_common::parallel_for_index(epochs.size(), [&](std::size_t n) {
    for (const auto& [tile, words] : *epochs[n]->programs) {
      if (tile >= tiles)
        ipu_common::fatal(fmt::format("lowered exchange program for tile {} of {}", tile, tiles));
      out.epoch_programs_by_tile[tile][n] = &words;
    }
  });
}

// The tile of every command, gathered per phase on the pool: reading the
// commands, scattered in memory, is the costly part of the walk.
std::vector<std::vector<std::uint16_t>> gather_command_tiles(const Schedule& schedule) {
  // Exchange phases keep an empty list; check_tiles and file_by_tile index these lists by phase
  // and command position.
  std::vector<std::vector<std::uint16_t>> command_tiles(schedule.phases.size());
  ipu_common::parallel_for_index(schedule.phases.size(), [&](std::size_t p) {
    const Phase::Compute* compute = schedule.phases[p].if_compute();
    if (compute == nullptr) return;
    command_tiles[p].reserve(compute->commands.size());
    for (const KernelCommandPtr& command : compute->commands) command_tiles[p].push_back(command->tile);
  });
  return command_tiles;
}

// Every transfer's source and destination and every command's tile must lie
// below the tile count; the first that does not, in phase order, is named.
void check_tiles(const Schedule& schedule, const std::vector<std::vector<std::uint16_t>>& command_tiles) {
  const std::size_t tiles = schedule.tile_count;
  for (std::size_t p = 0; p < schedule.phases.size(); ++p) {
    if (const Phase::Exchange* exchange = schedule.phases[p].if_exchange()) {
      for (const Transfer& t : exchange->transfers) {
        if (t.source >= tiles) fail_graph("exchange source tile {} exceeds tile count {}", t.source, tiles);
        if (t.destination >= tiles) {
          fail_graph("exchange destination tile {} exceeds tile count {}", t.destination, tiles);
        }
      }
      continue;
    }
    // Only the gathered tile list is read here; the command itself is read only to name its kernel
    // on failure.
    for (std::size_t k = 0; k < command_tiles[p].size(); ++k) {
      const std::uint16_t tile = command_tiles[p][k];
      if (tile >= tiles) {
        fail_graph("kernel {} tile {} exceeds tile count {}",
                   schedule.phases[p].compute().commands[k]->key->kernel, tile, tiles);
      }
    }
  }
}

// Maps each schedule phase to its position among the lowered exchange phases.
void index_exchange_phases(TileProgramLowering& out) {
  const std::size_t phase_count = out.schedule->phases.size();
  // Compute phases stay empty, and a phase listed twice keeps the later position.
  out.exchange_phase_of.assign(phase_count, std::nullopt);
  for (std::size_t i = 0; i < out.exchange_phases.size(); ++i) {
    const std::size_t phase = out.exchange_phases[i].phase;
    if (phase >= phase_count) {
      ipu_common::fatal(fmt::format("lowered exchange phase {} exceeds phase count {}", phase, phase_count));
    }
    out.exchange_phase_of[phase] = i;
  }
}

// Totals of filed commands and direct-staging entries, used only in the preparation log.
struct FiledCounts {
  std::size_t commands = 0;
  std::size_t direct_staging = 0;
};

// Files the commands and the direct-staging transfers under their tiles (the
// tiles were checked first). Exact list sizes first, so the lists are filled
// without regrowing; then each task fills the lists of one range of tiles,
// walking every phase.
FiledCounts file_by_tile(TileProgramLowering& out,
                         const std::vector<std::vector<std::uint16_t>>& command_tiles) {
  const Schedule& schedule = *out.schedule;
  const std::size_t tiles = schedule.tile_count;
  const std::size_t phase_count = schedule.phases.size();
  // The counting pass indexes per-tile arrays by destination and command tile without checking
  // them, which relies on check_tiles having run.
  std::vector<std::size_t> command_count(tiles, 0);
  std::vector<std::size_t> staging_count(tiles, 0);
  for (std::size_t p = 0; p < phase_count; ++p) {
    if (const Phase::Exchange* exchange = schedule.phases[p].if_exchange()) {
      for (const Transfer& t : exchange->transfers) {
        if (t.staging) ++staging_count[t.destination];
      }
    } else {
      for (const std::uint16_t tile : command_tiles[p]) ++command_count[tile];
    }
  }
  FiledCounts counts;
  out.commands_by_tile.assign(tiles, {});
  out.staging_by_tile.assign(tiles, {});
  for (std::size_t t = 0; t < tiles; ++t) {
    out.commands_by_tile[t].reserve(command_count[t]);
    out.staging_by_tile[t].reserve(staging_count[t]);
    counts.commands += command_count[t];
    counts.direct_staging += staging_count[t];
  }
  // The task count lies between 1 and the tile count; with no tiles, one task gets an empty range.
  const std::size_t chunks =
      std::clamp<std::size_t>(ipu_common::thread_count(), 1, std::max<std::size_t>(tiles, 1));
  ipu_common::parallel_for_index(chunks, [&](std::size_t chunk) {
    // The ranges split the tiles evenly: 10 tiles over 4 tasks gives [0,2), [2,5), [5,7) and
    // [7,10). Each list is filled by one task only, and phases are walked in order, so every list
    // ends up in ascending phase order, which lower relies on.
    const std::size_t low = tiles * chunk / chunks;
    const std::size_t high = tiles * (chunk + 1) / chunks;
    std::vector<std::size_t> ordinal(high - low, 0);
    for (std::size_t p = 0; p < phase_count; ++p) {
      const Phase& phase = schedule.phases[p];
      if (const Phase::Exchange* exchange = phase.if_exchange()) {
        for (const Transfer& t : exchange->transfers) {
          if (t.staging && t.destination >= low && t.destination < high) {
            out.staging_by_tile[t.destination].push_back(DirectStagingEntry{p, t.tensor, *t.staging});
          }
        }
      } else {
        // ordinal counts each tile's commands within the current compute phase, so it restarts per
        // phase: a tile's first command in a phase gets 0 and its second gets 1.
        std::fill(ordinal.begin(), ordinal.end(), 0);
        const auto& commands_of_phase = phase.compute().commands;
        for (std::size_t k = 0; k < commands_of_phase.size(); ++k) {
          const std::uint16_t tile = command_tiles[p][k];
          if (tile < low || tile >= high) continue;
          out.commands_by_tile[tile].push_back(
              TileCommandEntry{p, ordinal[tile - low]++, &commands_of_phase[k]});
        }
      }
    }
  });
  return counts;
}

std::vector<LoweredTileProgram> lower_all(const Schedule& schedule, const ipu_exchange::Topology& topology,
                                          bool idle_markers) {
  // Prepared once and only read afterwards; parallel_map_ordered returns the programs indexed by
  // tile.
  const TileProgramLowering prepared = prepare_tile_program_lowering(schedule, topology);
  return ipu_common::parallel_map_ordered(schedule.tile_count, [&](std::size_t tile) {
    return prepared.lower(static_cast<std::uint16_t>(tile), idle_markers);
  });
}

}  // namespace

// Built on the first call, with the same object returned thereafter; every tile without a program
// in an epoch shares it.
const ExchangeWords& idle_exchange_words() {
  static const std::vector<std::uint32_t> words(std::begin(kIdleExchangeProgram),
                                                std::end(kIdleExchangeProgram));
  // Aliasing an empty owner: a pointer to `words` without a control block.
  static const ExchangeWords shared(ExchangeWords{}, &words);
  return shared;
}

// Only a pointer to the schedule is kept, so the schedule must outlive the lowering; the
// allocation index is moved in.
TileProgramLowering::TileProgramLowering(const Schedule& s, AllocationIndex index)
    : allocation_index(std::move(index)), schedule(&s), idle_exchange_program(idle_exchange_words()) {}

TileProgramLowering prepare_tile_program_lowering(const Schedule& schedule,
                                                  const ipu_exchange::Topology& topology) {
  const Clock::time_point start = Clock::now();
  // Tiles are checked before anything is built, because file_by_tile indexes per-tile arrays by
  // these tiles without checking them again.
  const std::vector<std::vector<std::uint16_t>> command_tiles = gather_command_tiles(schedule);
  check_tiles(schedule, command_tiles);
  const Clock::time_point index_start = Clock::now();
  TileProgramLowering out(schedule, AllocationIndex(schedule.allocations.records()));
  const Clock::duration index_time = Clock::now() - index_start;

  const Clock::time_point exchange_start = Clock::now();
  // The lowered exchanges must exist before index_exchange_phases and index_epoch_programs, which
  // read them.
  out.exchange_phases = lower_exchanges_with_index(schedule, topology, out.allocation_index, false);
  const Clock::duration exchange_time = Clock::now() - exchange_start;
  index_exchange_phases(out);

  const Clock::time_point tile_start = Clock::now();
  const FiledCounts filed = file_by_tile(out, command_tiles);
  index_epoch_programs(out);

  const Clock::time_point end = Clock::now();
  // tile_index_ms adds the gathering and checking before the index build to the filing and epoch
  // indexing after the exchange lowering.
  log::info("ipu_compiler", "prepared tile program lowering",
            {{"allocations", out.allocation_index.records().size()},
             {"phases", schedule.phases.size()},
             {"commands", filed.commands},
             {"direct_staging", filed.direct_staging},
             {"allocation_index_ms", whole_ms(index_time)},
             {"exchange_ms", whole_ms(exchange_time)},
             {"tile_index_ms", whole_ms((index_start - start) + (end - tile_start))},
             {"total_ms", whole_ms(end - start)}});
  return out;
}

// Walks every phase once with cursors into the tile's filed commands and staging entries, which
// are in phase order, so each entry is consumed in the phase it names. Each exchange phase yields
// one step per epoch and uses the idle exchange program where the tile has none, so every tile
// gets the same number of exchange steps.
LoweredTileProgram TileProgramLowering::lower(std::uint16_t tile, bool idle_markers) const {
  const std::size_t tiles = schedule->tile_count;
  if (tile >= tiles) fail_graph("tile {} exceeds tile count {}", tile, tiles);
  LoweredTileProgram out;
  out.tile = tile;
  const auto& commands = commands_by_tile[tile];
  const auto& staging = staging_by_tile[tile];
  std::size_t next_command = 0;
  std::size_t next_staging = 0;
  StagedAddresses staged;
  const std::vector<const ExchangeWords*>& tile_epochs = epoch_programs_by_tile[tile];
  const std::size_t compute_phases = schedule->phases.size() - exchange_phases.size();
  // The reserve is an upper bound: all epoch steps, all commands, and one idle marker per compute
  // phase when markers are on.
  out.steps.reserve(tile_epochs.size() + commands.size() + (idle_markers ? compute_phases : 0));

  const std::size_t phase_count = schedule->phases.size();
  for (std::size_t p = 0; p < phase_count; ++p) {
    const Phase& phase = schedule->phases[p];
    if (phase.is_exchange()) {
      // Addresses from an earlier exchange phase are dropped, so only the exchange phase just
      // before a compute phase supplies staged inputs.
      if (!staged.empty()) staged.clear();
      while (next_staging < staging.size() && staging[next_staging].phase == p) {
        staged.assign(staging[next_staging].tensor, staging[next_staging].address);
        ++next_staging;
      }
      const std::optional<std::size_t> position = exchange_phase_of[p];
      // Every exchange phase of the schedule must have a lowered counterpart.
      if (!position) fail_graph("missing lowered exchange phase {}", p);
      const std::size_t epochs = exchange_phases[*position].epochs.size();
      const std::size_t first = first_epoch[*position];
      for (std::size_t e = 0; e < epochs; ++e) {
        const ExchangeWords* words = tile_epochs[first + e];
        out.steps.emplace_back(LoweredExchangeStep{words != nullptr ? *words : idle_exchange_program, p, e});
      }
      continue;
    }
    const Phase::Compute* compute = phase.if_compute();
    if (compute == nullptr) continue;
    if (next_command < commands.size() && commands[next_command].phase == p) {
      for (; next_command < commands.size() && commands[next_command].phase == p; ++next_command) {
        const TileCommandEntry& entry = commands[next_command];
        const KernelCommand& c = **entry.command;
        LoweredComputeCommand lowered;
        try {
          // The output goes to the tensor's home on this tile at this phase. A resolution error
          // becomes a memory failure that names the kernel, tensor, tile and phase.
          lowered.output_address = allocation_index.home_address_at(c.output, tile, p);
        } catch (const CompileError& error) {
          fail_memory("kernel {} output tensor {} on tile {} at phase {} cannot be resolved: {}",
                      c.key->kernel, c.output, tile, p, error.display());
        }
        lowered.input_addresses.reserve(c.inputs.size());
        for (std::size_t j = 0; j < c.inputs.size(); ++j) {
          const TensorId x = c.inputs[j];
          // An input received by direct staging in the preceding exchange phase is read from its
          // staging address instead of through the allocation index.
          if (const std::optional<std::uint32_t> address = staged.find(x)) {
            lowered.input_addresses.push_back(*address);
            continue;
          }
          try {
            lowered.input_addresses.push_back(allocation_index.compute_input_address(x, tile, p));
          } catch (const CompileError& error) {
            fail_memory("kernel {} input {} tensor {} on tile {} at phase {} cannot be resolved: {}",
                        c.key->kernel, j, x, tile, p, error.display());
          }
        }
        lowered.command = *entry.command;
        lowered.operation = compute->operation;
        lowered.phase = p;
        // This is the command's position among the tile's commands in this phase, as assigned by
        // file_by_tile.
        lowered.ordinal = entry.ordinal;
        out.steps.emplace_back(std::move(lowered));
      }
    } else if (idle_markers) {
      out.steps.emplace_back(LoweredIdleStep{compute->operation, p});
    }
    // Cleared after the compute phase, so its staged inputs never reach a later compute phase.
    if (!staged.empty()) staged.clear();
  }
  return out;
}

std::vector<LoweredTileProgram> lower_tile_programs(const Schedule& schedule,
                                                    const ipu_exchange::Topology& topology) {
  // Idle markers are on, so every compute phase leaves at least one step per tile.
  return lower_all(schedule, topology, true);
}

std::vector<LoweredTileProgram> lower_tile_programs_for_codegen(const Schedule& schedule,
                                                                const ipu_exchange::Topology& topology) {
  // Idle markers are off, so a compute phase with no work on a tile leaves no step there.
  return lower_all(schedule, topology, false);
}

}  // namespace ipu_compiler
