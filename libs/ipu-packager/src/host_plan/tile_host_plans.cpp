/*
 * Lays out each tile's static host plan. For every host phase it records the exchange program the
 * tile runs and the packet words it copies, then adds run descriptor tables that chain consecutive
 * phases. A tile is active in a phase when the phase has a transfer for it or when the tile serves
 * requests for some transfer tile; inactive phases point at a shared idle program. RegionLayout
 * places programs, data blocks and tables one after another from the tile's region start, storing
 * each identical word list once. build_all_tile_host_plans runs this for every logical tile in
 * parallel and returns the plans in tile order.
 */
#include "ipu_runtime/host_plan/tile_host_plans.hpp"

#include <absl/container/flat_hash_map.h>

#include <algorithm>

#include "ipu_common/checked.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_exchange/host_packets.hpp"
#include "ipu_exchange/host_programs.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/host_plan/host_addresses.hpp"
#include "ipu_runtime/host_plan/run_descriptor.hpp"
#include "ipu_runtime/host_plan/static_host_layout.hpp"

namespace ipu_runtime {

HostPhaseSequence::HostPhaseSequence(const StaticHostLayout& layout)
    : HostPhaseSequence(layout.weight_phases, layout.input_phases, layout.output_phases) {}

namespace {

// Tile bits that take part in the exchange-request duty.
constexpr std::uint16_t kRequestTileMask = 0x3D;
// Largest word count of a program, data block or table in a plan region.
constexpr std::size_t kMaxPlanWords = 0x3FFFFFFF;
constexpr std::uint32_t kMaxStagedCopyBytes = 0x1FFFFFF;
constexpr std::uint32_t kMaxPacketCopyWords = 255;

// The phase's transfers are in ascending tile order: the tile's own transfer
// is found by search, and a transfer tile above 4095 can only be the last.
const StaticHostTransfer* own_transfer(std::uint16_t tile, const StaticHostPhase& phase) {
  const auto it =
      std::lower_bound(phase.transfers.begin(), phase.transfers.end(), tile,
                       [](const StaticHostTransfer& t, std::uint16_t v) { return t.physical_tile < v; });
  // Returns null when the phase has no transfer for this tile.
  return it != phase.transfers.end() && it->physical_tile == tile ? &*it : nullptr;
}

bool has_unencodable_tile(const StaticHostPhase& phase) {
  // Transfers ascend by tile, so only the last one can exceed kMaxHostTile.
  return !phase.transfers.empty() && phase.transfers.back().physical_tile > ipu_exchange::kMaxHostTile;
}

// The transfer tiles the tile requests host traffic for, in transfer order.
// Only a tile inside the request mask can serve anyone.
std::vector<std::uint16_t> request_targets(std::uint16_t tile, const StaticHostPhase& phase) {
  // Unlike serves_any, which only reports false, this throws, so building any active tile's
  // program for such a phase fails.
  if (has_unencodable_tile(phase)) throw ipu_exchange::ExchangeError::host_packet();
  std::vector<std::uint16_t> targets;
  // A tile with bits outside the mask serves no one. Otherwise it serves every transfer tile t
  // with t & mask equal to it: 0x41 & 0x3D is 0x01, so tile 1 serves tile 0x41.
  if ((tile & kRequestTileMask) != tile) return targets;
  for (const StaticHostTransfer& t : phase.transfers) {
    if ((t.physical_tile & kRequestTileMask) == tile) targets.push_back(t.physical_tile);
  }
  return targets;
}

bool serves_any(std::uint16_t tile, const StaticHostPhase& phase) {
  if (has_unencodable_tile(phase) || (tile & kRequestTileMask) != tile) return false;
  return std::any_of(phase.transfers.begin(), phase.transfers.end(), [tile](const StaticHostTransfer& t) {
    return (t.physical_tile & kRequestTileMask) == tile;
  });
}

struct OwnProgram {
  std::vector<std::uint32_t> program;
  std::vector<std::uint32_t> packet_words;
};

OwnProgram own_program(std::uint16_t tile, const StaticHostTransfer& t) {
  // To-host transfers also take the completion address; both directions produce packet words aimed
  // at kHostPacketWordsAddress.
  if (t.direction == HostTransferDirection::ToHost) {
    auto p = ipu_exchange::assemble_tile_to_host_target_program(
        tile, t.tile_address, t.host_offset, t.bytes, kHostPacketWordsAddress, kHostCompletionAddress);
    return {std::move(p.program), std::move(p.packet_words)};
  }
  auto p = ipu_exchange::assemble_host_to_tile_target_program(tile, t.tile_address, t.host_offset, t.bytes,
                                                              kHostPacketWordsAddress);
  return {std::move(p.program), std::move(p.packet_words)};
}

// The tile's plan region while it is laid out: a cursor and the words already
// placed, each distinct word list stored once.
class RegionLayout {
 public:
  using Interned = absl::flat_hash_map<std::vector<std::uint32_t>, std::uint32_t>;

  explicit RegionLayout(std::uint32_t cursor) : cursor_(cursor) {}
  std::uint32_t cursor() const noexcept { return cursor_; }

  struct Limits {
    const char* size_message;  // nullptr: the conversion error
    const char* address_message;
  };

  // The address of `words` in `interned`, placing them at the cursor raised
  // to `alignment` when new and appending their range.
  std::uint32_t place(const std::vector<std::uint32_t>& words, std::uint32_t alignment, Interned& interned,
                      std::vector<HostPlanRange>& ranges, Limits limits) {
    // An identical word list gets its earlier address back and adds no new range. Programs, data
    // blocks and tables each use their own map.
    if (const auto found = interned.find(words); found != interned.end()) return found->second;
    if (words.size() > kMaxPlanWords) {
      // Only kProgramLimits has no size message, so program overflow raises the conversion error.
      if (limits.size_message == nullptr) throw RuntimeError::integer_conversion();
      fail("{}", limits.size_message);
    }
    // Rounds the cursor up to `alignment`, which must be a power of two: cursor 0x105 with
    // alignment 8 gives 0x108. The cursor then moves to address + 4 × words.
    const auto start = ipu_common::checked_add(cursor_, alignment - 1);
    if (!start) fail("{}", limits.address_message);
    const std::uint32_t address = *start & ~(alignment - 1);
    const auto end = ipu_common::checked_add(address, static_cast<std::uint32_t>(4 * words.size()));
    if (!end) fail("{}", limits.address_message);
    cursor_ = *end;
    ranges.push_back(HostPlanRange{address, *end});
    interned.emplace(words, address);
    return address;
  }

 private:
  std::uint32_t cursor_;
};

constexpr RegionLayout::Limits kProgramLimits{nullptr, "static host plan address overflow"};
constexpr RegionLayout::Limits kPacketLimits{"host packet size overflow",
                                             "static host packet address overflow"};
constexpr RegionLayout::Limits kTableLimits{"static host run descriptor size overflow",
                                            "static host run descriptor address overflow"};

// Lays out the run descriptor tables of one segment [first, end).
void lay_out_runs(std::uint16_t tile, const HostPhaseSequence& phases, std::size_t first, std::size_t end,
                  TileHostPlans& plans, RegionLayout& region, RegionLayout::Interned& tables) {
  // A run is a maximal stretch of phases with packet copies that share the first phase's program
  // address. Present copies at 0, 1 and 2 with programs A, A, B give runs [0, 2) and [2, 3), each
  // referenced from its first phase.
  std::size_t i = first;
  while (i < end) {
    if (plans.packet_copies[i].present == 0) {
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    while (j < end && plans.packet_copies[j].present != 0 &&
           plans.program_addresses[j] == plans.program_addresses[i]) {
      ++j;
    }
    const auto words = host_run_descriptor_words(tile, phases.slice(i, j - i),
                                                 std::span(plans.packet_copies).subspan(i, j - i));
    plans.run_references[i] =
        HostRunReference{1, region.place(words, 4, tables, plans.data_ranges, kTableLimits)};
    i = j;
  }
}

// host_phase_instructions; `requests` tells whether the data starts with the
// exchange-request masks.
HostPhaseInstructions phase_instructions(std::uint16_t tile, const StaticHostPhase& phase, bool& requests) {
  // There are three cases. With no targets and no own transfer the tile gets the idle program and
  // no data. With only its own transfer it gets the wrapped own program and its packet words. With
  // targets the data starts with the request masks, followed by any own packet words, and
  // `requests` is set.
  std::optional<OwnProgram> own;
  if (const StaticHostTransfer* t = own_transfer(tile, phase)) own = own_program(tile, *t);
  const std::vector<std::uint16_t> targets = request_targets(tile, phase);

  HostPhaseInstructions out;
  if (targets.empty()) {
    if (!own) {
      out.program.assign(std::begin(kIdleHostProgram), std::end(kIdleHostProgram));
      return out;
    }
    out.program = ipu_exchange::wrap_host_target_operation(tile, own->program);
    out.data = std::move(own->packet_words);
    return out;
  }
  requests = true;
  const auto xreq = ipu_exchange::assemble_host_xreq_program_for_targets(targets, kHostRequestMaskAddress);
  std::vector<std::uint32_t> data(xreq.masks.begin(), xreq.masks.end());
  if (own) {
    out.program = ipu_exchange::wrap_combined_host_operation(tile, own->program, kHostRequestMaskAddress);
    data.insert(data.end(), own->packet_words.begin(), own->packet_words.end());
  } else {
    out.program = ipu_exchange::wrap_host_xreq_operation(tile, xreq.program);
  }
  out.data = std::move(data);
  return out;
}

}  // namespace

bool host_phase_is_active(std::uint16_t tile, const StaticHostPhase& phase) {
  return own_transfer(tile, phase) != nullptr || serves_any(tile, phase);
}

HostPhaseInstructions host_phase_instructions(std::uint16_t tile, const StaticHostPhase& phase) {
  // The `requests` flag is dropped here; only build_tile_host_plans uses it, to pick the copy
  // destination.
  bool requests = false;
  return phase_instructions(tile, phase, requests);
}

// Emits three words per phase: the staged copy destination, a packed word, and the packet source.
// The packed word combines the staged word count, the packet-words flag and the packet word count
// shifted by kRunDescriptorPacketShift.
std::vector<std::uint32_t> host_run_descriptor_words(std::uint16_t tile, const HostPhaseSequence& phases,
                                                     std::span<const HostPacketCopy> copies) {
  if (phases.size() != copies.size()) fail("host run phase and packet counts differ");
  std::vector<std::uint32_t> words;
  words.reserve(3 * copies.size());
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const StaticHostPhase& phase = phases[i];
    if (!host_phase_is_active(tile, phase)) fail("inactive phase included in a static host run");
    const HostPacketCopy& copy = copies[i];
    if (copy.present == 0) fail("active host run has no packet copy");
    std::uint32_t destination = 0;
    std::uint32_t copy_count = 0;
    const StaticHostTransfer* own = own_transfer(tile, phase);
    // Only a staged transfer sets a destination and copy count; bytes / 4 gives the word count.
    if (own != nullptr && own->copy_destination) {
      if (own->bytes > kMaxStagedCopyBytes) fail("host descriptor copy count exceeds packed field");
      destination = *own->copy_destination;
      copy_count = own->bytes / 4;
    }
    if (copy.words > kMaxPacketCopyWords) fail("host descriptor copy count exceeds packed field");
    std::uint32_t flag = 0;
    // Packets bound for the packet words address set the flag; those bound for the request mask
    // address leave it 0; any other destination fails.
    if (copy.destination == kHostPacketWordsAddress) {
      flag = kRunDescriptorPacketWordsFlag;
    } else if (copy.destination != kHostRequestMaskAddress) {
      fail("host packet destination is not encodable");
    }
    words.insert(words.end(), {destination, copy_count | flag | copy.words << kRunDescriptorPacketShift, copy.source});
  }
  return words;
}

TileHostPlans build_tile_host_plans(std::uint16_t logical_tile, const ipu_exchange::Topology& topology,
                                    const HostPhaseSequence& phases, std::uint32_t region_start) {
  // Transfers are matched against the physical tile, while the parameter and region_starts index
  // the logical tile.
  const std::uint16_t tile = topology.physical(logical_tile);
  TileHostPlans plans;
  // The idle program sits at region_start rounded up to 64 and reserves 12 bytes: a start of
  // 0x1010 gives 0x1040.
  const auto idle = ipu_common::checked_add(region_start, 63u);
  if (!idle) fail("static host plan address overflow");
  plans.idle_program_address = *idle & ~63u;
  plans.program_ranges.push_back(HostPlanRange{plans.idle_program_address, plans.idle_program_address + 12});
  // With no phases, placement begins at region_start; otherwise it begins just past the idle
  // program.
  RegionLayout region(phases.empty() ? region_start : plans.idle_program_address + 12);

  RegionLayout::Interned programs;
  RegionLayout::Interned data_blocks;
  plans.program_addresses.reserve(phases.size());
  plans.packet_copies.reserve(phases.size());
  for (std::size_t i = 0; i < phases.size(); ++i) {
    const StaticHostPhase& phase = phases[i];
    // Inactive phases point at the idle program and carry an empty copy, whose present field is 0.
    if (!host_phase_is_active(tile, phase)) {
      plans.program_addresses.push_back(plans.idle_program_address);
      plans.packet_copies.push_back(HostPacketCopy{});
      continue;
    }
    bool requests = false;
    HostPhaseInstructions instructions = phase_instructions(tile, phase, requests);
    plans.program_addresses.push_back(
        region.place(instructions.program, 8, programs, plans.program_ranges, kProgramLimits));
    if (!instructions.data) fail("active host phase has no packet");
    const std::uint32_t source =
        region.place(*instructions.data, 4, data_blocks, plans.data_ranges, kPacketLimits);
    // Request masks are copied to the request mask address; plain packets go to the packet words
    // address.
    plans.packet_copies.push_back(HostPacketCopy{1, source,
                                                 requests ? kHostRequestMaskAddress : kHostPacketWordsAddress,
                                                 narrow<std::uint32_t>(instructions.data->size())});
  }

  plans.run_references.assign(phases.size(), HostRunReference{});
  RegionLayout::Interned tables;
  std::size_t first = 0;
  // Runs are laid out separately for each of the three segments, so none crosses a segment
  // boundary, while identical tables are still shared across segments.
  for (std::size_t s = 0; s < 3; ++s) {
    const std::size_t end = first + phases.segment(s).size();
    lay_out_runs(tile, phases, first, end, plans, region, tables);
    first = end;
  }
  // plan_end is the first byte after everything placed.
  plans.plan_end = region.cursor();
  return plans;
}

std::vector<TileHostPlans> build_all_tile_host_plans(const ipu_exchange::Topology& topology,
                                                     const HostPhaseSequence& phases,
                                                     std::span<const std::uint32_t> region_starts) {
  // Logical tile i is planned with region_starts[i]; results keep index order.
  return ipu_common::parallel_map_ordered(region_starts.size(), [&](std::size_t i) {
    return build_tile_host_plans(narrow<std::uint16_t>(i), topology, phases, region_starts[i]);
  });
}

}  // namespace ipu_runtime
