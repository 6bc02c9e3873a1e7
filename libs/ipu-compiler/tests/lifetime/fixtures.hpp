// Builders for the lifetime area's tests: small schedules, records and
// kernel commands, and error expectations.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "support/compile_error_text.hpp"

namespace ipu_compiler::lifetime_test {

// The live_until value that marks a lifetime with no end. Validation messages print it as
// 18446744073709551615.
inline constexpr std::uint64_t kOpen = kOpenEnd;

inline TensorId tid(std::uint64_t value) { return TensorId{value}; }

// Converts raw numbers to TensorIds, keeping their order. An empty list gives an empty vector.
inline std::vector<TensorId> ids(const std::vector<std::uint64_t>& values) {
  std::vector<TensorId> out;
  for (std::uint64_t v : values) out.push_back(TensorId{v});
  return out;
}

using CommandPtr = KernelCommandPtr;

// Every command gets 6 workers and arguments {7, 1, 1}, so commands built here differ only in the
// fields passed in. tile comes after metadata, and alignment defaults to 32.
inline CommandPtr command(std::string kernel, std::string family, std::vector<std::uint64_t> values,
                          std::map<std::string, std::string> metadata, std::uint16_t tile,
                          std::uint32_t alignment = 32, std::vector<TensorId> inputs = {},
                          TensorId output = TensorId{}) {
  SpecializationKey key;
  key.values = std::move(values);
  key.kernel = std::move(kernel);
  key.family = std::move(family);
  key.alignment = alignment;
  key.worker_count = 6;
  KernelCommand cmd;
  cmd.inputs = std::move(inputs);
  cmd.arguments = {7, 1, 1};
  // The key goes through make_specialization_key and the command through make_kernel_command.
  // Tests compare both by pointer to detect sharing.
  cmd.key = make_specialization_key(std::move(key));
  cmd.output = output;
  cmd.metadata = std::move(metadata);
  cmd.tile = tile;
  return make_kernel_command(std::move(cmd));
}

inline Phase exchange_phase() { return Phase(Phase::Exchange{}); }
// The operation number is stored beside the command list. make_schedule sets it to the phase
// index.
inline Phase compute_phase(std::uint64_t operation, std::vector<CommandPtr> commands) {
  return Phase(Phase::Compute{std::move(commands), operation});
}

// `kinds`: one letter per phase, 'E' exchange, 'C' compute (operation = index).
inline Schedule make_schedule(std::uint16_t tile_count, std::string_view kinds) {
  // Any letter other than 'C' yields an exchange phase. Compute phases start with no commands. An
  // empty kinds string gives a schedule with tiles but no phases, which some tests then fill by
  // hand.
  Schedule schedule;
  schedule.tile_count = tile_count;
  for (std::size_t p = 0; p < kinds.size(); ++p) {
    schedule.phases.push_back(kinds[p] == 'C' ? compute_phase(p, {}) : exchange_phase());
  }
  return schedule;
}

// Every record builder goes through here. address and bytes are both 32-bit, so a record can
// describe a range whose end passes 2^32.
inline AllocationRecord record(AllocationKind kind, std::uint64_t tensor, std::uint16_t tile,
                               std::uint32_t address, std::uint32_t bytes, std::uint64_t live_from,
                               std::uint64_t live_until) {
  return AllocationRecord{.kind = kind,
                          .tensor = TensorId{tensor},
                          .tile = tile,
                          .address = address,
                          .bytes = bytes,
                          .live_from = live_from,
                          .live_until = live_until};
}
inline AllocationRecord home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                             std::uint32_t bytes, std::uint64_t from, std::uint64_t until) {
  return record(AllocationKind::home(), tensor, tile, address, bytes, from, until);
}
// The argument order is tensor, then source, then tile. The record's kind carries the source
// tensor.
inline AllocationRecord alias(std::uint64_t tensor, std::uint64_t source, std::uint16_t tile,
                              std::uint32_t address, std::uint32_t bytes, std::uint64_t from,
                              std::uint64_t until) {
  return record(AllocationKind::home_alias(TensorId{source}), tensor, tile, address, bytes, from, until);
}
inline AllocationRecord staging(std::uint64_t tensor, std::size_t phase, std::uint16_t tile,
                                std::uint32_t address, std::uint32_t bytes, std::uint64_t from,
                                std::uint64_t until) {
  return record(AllocationKind::exchange_staging(phase), tensor, tile, address, bytes, from, until);
}

// Appends to the store in call order. The accessors below let tests reach schedule fields through
// the fixtures alone.
inline void push(Schedule& schedule, const AllocationRecord& r) { schedule.allocations.push(r); }
inline const std::vector<AllocationRecord>& records(const Schedule& s) { return s.allocations.records(); }
inline const AllocationStore& store(const Schedule& s) { return s.allocations; }
inline const std::vector<Phase>& phases(const Schedule& s) { return s.phases; }
inline std::vector<Phase>& mutable_phases(Schedule& s) { return s.phases; }
inline const std::map<std::uint16_t, std::uint32_t>& peaks(const Schedule& s) { return s.peak_sram_by_tile; }
inline std::map<std::uint16_t, std::uint32_t>& mutable_peaks(Schedule& s) { return s.peak_sram_by_tile; }
inline void set_tile_count(Schedule& s, std::uint16_t count) { s.tile_count = count; }
inline std::size_t staging_phase_of(const AllocationRecord& r) { return r.kind.phase(); }
// Both read through phase.compute(), and these tests call them only on compute phases.
inline std::uint64_t operation_id(const Phase& phase) { return phase.compute().operation; }
inline const std::vector<CommandPtr>& commands(const Phase& phase) { return phase.compute().commands; }

// Builds placements with only the tensor set; every other field keeps its default.
inline BlockPlacement block(std::uint64_t tensor) {
  BlockPlacement b;
  b.tensor = TensorId{tensor};
  return b;
}
inline rowwise::RowShardPlacement shard(std::uint64_t tensor) {
  rowwise::RowShardPlacement s;
  s.tensor = TensorId{tensor};
  return s;
}

using test_support::expect_compile_error;
using test_support::expect_graph_error;
using test_support::expect_memory_error;

}  // namespace ipu_compiler::lifetime_test
