/*
 * Builds the text for allocation-validation failures and passes it to fail_memory. throw_overlap
 * describes both records of a conflict. Each side gets its kind, address range, phase range and,
 * via use_list, up to three kernel commands that touch the tensor. throw_alias_not_backed lists
 * the alias's source records, both on the alias's tile and on every tile.
 */
#include "lifetime/allocation_messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "lifetime/model_access.hpp"

namespace ipu_compiler::lifetime_detail {

namespace {

// The first three kernel commands that read or write the tensor, as
// "phase:kernel:family", in phase order.
std::string use_list(const Schedule& schedule, TensorId tensor) {
  std::string out;
  int found = 0;
  const auto& phases = schedule.phases;
  // The outer bound stops scanning phases once three uses are found. The inner break only leaves
  // the current phase.
  for (std::size_t p = 0; p < phases.size() && found < 3; ++p) {
    const Phase::Compute* compute = phases[p].if_compute();
    if (compute == nullptr) continue;
    for (const KernelCommandPtr& command : compute->commands) {
      // A command that both reads and writes the tensor counts as a single use.
      const bool uses = command->output == tensor || std::find(command->inputs.begin(), command->inputs.end(),
                                                               tensor) != command->inputs.end();
      if (!uses) continue;
      if (found > 0) out += ", ";
      fmt::format_to(std::back_inserter(out), "{}:{}:{}", p, command->key->kernel, command->key->family);
      if (++found == 3) break;
    }
  }
  // Empty when no compute command touches the tensor.
  return out;
}

}  // namespace

void throw_outside_tile(const AllocationRecord& record, std::uint16_t tile_count) {
  fail_memory("tensor {} is allocated on tile {}, outside the {}-tile schedule", record.tensor, record.tile,
              tile_count);
}

void throw_address_overflow(const AllocationRecord& record) {
  fail_memory("tensor {} allocation address overflows on tile {}", record.tensor, record.tile);
}

void throw_alias_not_backed(const Schedule& schedule, std::size_t alias_index) {
  const auto& records = schedule.allocations.records();
  const AllocationRecord& alias = records[alias_index];
  const TensorId source = alias.kind.source();
  std::string local;
  std::string global;
  for (const AllocationRecord& record : records) {
    if (record.tensor != source) continue;
    // Local collects home records of the source on the alias's own tile. Global collects every
    // source record of any kind on any tile.
    if (record.tile == alias.tile && record.kind.is_any_home()) {
      if (!local.empty()) local += ", ";
      fmt::format_to(std::back_inserter(local), "0x{:x}..0x{:x}@{}..{} {}", record.address, record.end(),
                     record.live_from, record.live_until, debug_string(record.kind));
    }
    if (!global.empty()) global += ", ";
    fmt::format_to(std::back_inserter(global), "tile{}:0x{:x}..0x{:x}@{}..{} {}", record.tile, record.address,
                   record.end(), record.live_from, record.live_until, debug_string(record.kind));
  }
  // The alias end is widened to 64 bits, so address + bytes prints without 32-bit wraparound.
  fail_memory(
      "tensor {} alias 0x{:x}..0x{:x}@{}..{} on tile {} is not backed by source tensor {} "
      "(local: {}; global: {})",
      alias.tensor, alias.address, std::uint64_t{alias.address} + alias.bytes, alias.live_from,
      alias.live_until, alias.tile, source, local, global);
}

void throw_overlap(const Schedule& schedule, std::size_t added_index, std::size_t conflict_index) {
  const auto& records = schedule.allocations.records();
  const AllocationRecord& added = records[added_index];
  const AllocationRecord& conflict = records[conflict_index];
  // Both ends are widened to 64 bits before adding, so large ranges print without wraparound.
  fail_memory(
      "live tensors {} ({}; {}) and {} ({}; {}) overlap on tile {}: 0x{:x}..0x{:x} at phases "
      "{}..{} and 0x{:x}..0x{:x} at phases {}..{}",
      added.tensor, debug_string(added.kind), use_list(schedule, added.tensor), conflict.tensor,
      debug_string(conflict.kind), use_list(schedule, conflict.tensor), added.tile, added.address,
      std::uint64_t{added.address} + added.bytes, added.live_from, added.live_until, conflict.address,
      std::uint64_t{conflict.address} + conflict.bytes, conflict.live_from, conflict.live_until);
}

}  // namespace ipu_compiler::lifetime_detail
