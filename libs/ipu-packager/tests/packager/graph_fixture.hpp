// Synthetic executable graphs for the packager tests: allocation records,
// exchange and compute phases, kernel commands, initial buffers and host
// bindings built by name, plus the C600 topology and its tile numbering.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/core/kernel_command.hpp"
#include "ipu_compiler/core/phase.hpp"
#include "ipu_compiler/core/specialization_key.hpp"
#include "ipu_compiler/core/transfer.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_package/binding.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"

namespace ipu_runtime::packager_test {

// The largest 64-bit value; home and alias records use it as the default end of their live range.
inline constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();

// The topology is built once, on the first call, as a function-local static. Every helper here
// shares that one instance, so physical ids and tile lowering use the same tile numbering.
inline const ipu_exchange::Topology& c600() {
  static const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  return topology;
}

// The physical id of a logical C600 tile.
inline std::uint32_t physical_of(std::uint16_t logical) { return c600().physical(logical); }

// The arguments are reordered to match Transfer's aggregate order, which is staging, tensor,
// bytes, source, destination. Staging defaults to none.
inline ipu_compiler::Transfer transfer(std::uint64_t tensor, std::uint16_t source, std::uint16_t destination,
                                       std::uint32_t bytes,
                                       std::optional<std::uint32_t> staging = std::nullopt) {
  return ipu_compiler::Transfer{staging, ipu_compiler::TensorId{tensor}, bytes, source, destination};
}

// The specialization key carries only the kernel name and no ABI. Inputs become TensorIds in the
// order given.
inline ipu_compiler::KernelCommandPtr command(std::string kernel, std::uint16_t tile,
                                              std::vector<std::uint64_t> inputs, std::uint64_t output) {
  ipu_compiler::SpecializationKey key;
  key.kernel = std::move(kernel);
  ipu_compiler::KernelCommand c;
  for (std::uint64_t input : inputs) c.inputs.push_back(ipu_compiler::TensorId{input});
  c.key = ipu_compiler::make_specialization_key(std::move(key));
  c.output = ipu_compiler::TensorId{output};
  c.tile = tile;
  return ipu_compiler::make_kernel_command(std::move(c));
}

// One slice of `length` bytes at `address` of a logical tile, at host offset 0.
inline ipu_package::HostSlice slice(std::uint16_t logical_tile, std::uint32_t address, std::uint64_t length,
                                    std::uint64_t host_offset = 0) {
  // HostSlice's fields are host offset, length, physical tile and address. The logical tile is
  // mapped through the C600 topology, so the slice always names a physical tile.
  return ipu_package::HostSlice{host_offset, length, physical_of(logical_tile), address};
}

// Every binding made here has element type "f16" and an empty shape.
inline ipu_package::Binding binding(std::string name, std::vector<ipu_package::HostSlice> slices) {
  return ipu_package::Binding{std::move(name), "f16", {}, std::move(slices)};
}

// Builds an ExecutableGraph record by record; each record call returns the
// record's index in the allocation store.
class GraphBuilder {
 public:
  // Only the tile count is set here. Phases, allocation records and initial buffers all start
  // empty.
  explicit GraphBuilder(std::uint16_t tile_count) { graph.schedule.tile_count = tile_count; }

  // A home record is live from 0 with no end unless a range is given.
  std::size_t home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                   std::uint64_t from = 0, std::uint64_t until = kOpen) {
    return push(ipu_compiler::AllocationKind::home(), tensor, tile, address, bytes, from, until);
  }
  // An alias record's kind names the source tensor as a TensorId.
  std::size_t alias(std::uint64_t tensor, std::uint64_t source, std::uint16_t tile, std::uint32_t address,
                    std::uint32_t bytes, std::uint64_t from = 0, std::uint64_t until = kOpen) {
    return push(ipu_compiler::AllocationKind::home_alias(ipu_compiler::TensorId{source}), tensor, tile,
                address, bytes, from, until);
  }
  // A staging record has no live-range defaults, and its kind carries the exchange phase index.
  std::size_t staging(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                      std::size_t phase, std::uint64_t from, std::uint64_t until) {
    return push(ipu_compiler::AllocationKind::exchange_staging(phase), tensor, tile, address, bytes, from,
                until);
  }

  // Phases; each returns the phase index.
  std::size_t exchange(std::vector<ipu_compiler::Transfer> transfers) {
    graph.schedule.phases.emplace_back(ipu_compiler::Phase::Exchange{std::move(transfers)});
    // This is the index of the phase just appended.
    return graph.schedule.phases.size() - 1;
  }
  std::size_t compute(std::vector<ipu_compiler::KernelCommandPtr> commands) {
    // Phase::Compute stores its own phase index. Reading the size before emplace_back therefore
    // gives exactly the index the new phase gets.
    const std::size_t p = graph.schedule.phases.size();
    graph.schedule.phases.emplace_back(ipu_compiler::Phase::Compute{std::move(commands), p});
    return p;
  }

  void initial_buffer(std::uint16_t tile, std::uint32_t address, std::size_t words) {
    // The buffer is `words` 32-bit zeros placed at the given tile and address.
    graph.initial_buffers.push_back(InitialBuffer{std::vector<std::uint32_t>(words, 0), tile, address});
  }

  const ipu_compiler::AllocationRecord& record(std::size_t index) const {
    // at() throws std::out_of_range for an index that no record call returned.
    return graph.schedule.allocations.records().at(index);
  }

  // The graph is public so tests can edit or move it once building is done.
  ExecutableGraph graph;

 private:
  std::size_t push(ipu_compiler::AllocationKind kind, std::uint64_t tensor, std::uint16_t tile,
                   std::uint32_t address, std::uint32_t bytes, std::uint64_t from, std::uint64_t until) {
    graph.schedule.allocations.push(ipu_compiler::AllocationRecord{.kind = kind,
                                                                   .tensor = ipu_compiler::TensorId{tensor},
                                                                   .tile = tile,
                                                                   .address = address,
                                                                   .bytes = bytes,
                                                                   .live_from = from,
                                                                   .live_until = until});
    // The index is the store size minus one after the push, the value record() looks up.
    return graph.schedule.allocations.size() - 1;
  }
};

// The lowered compute commands of a tile's program, in phase order.
inline std::vector<ipu_compiler::LoweredComputeCommand> lowered_commands(const ExecutableGraph& graph,
                                                                         std::uint16_t tile) {
  // The whole schedule is lowered on every call. programs.at(tile) picks by position in the
  // lowered list and throws when the tile is past its end.
  const std::vector<ipu_compiler::LoweredTileProgram> programs =
      ipu_compiler::lower_tile_programs_for_codegen(graph.schedule, c600());
  std::vector<ipu_compiler::LoweredComputeCommand> out;
  for (const ipu_compiler::LoweredTileStep& step : programs.at(tile).steps) {
    // Idle and other non-compute steps are skipped, and compute steps are kept in program order.
    if (const auto* c = std::get_if<ipu_compiler::LoweredComputeCommand>(&step)) out.push_back(*c);
  }
  return out;
}

}  // namespace ipu_runtime::packager_test
