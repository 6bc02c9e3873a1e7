// Memory-constraint resolution: every memory access of a kernel call whose
// codelet declares a memory ABI, resolved to the allocation that owns the
// storage (following views to their source), with the operands that carry a
// memory-class constraint and the operand pairs to be placed apart. The graph
// packager reads the result before it moves or compacts tensors in tile SRAM.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/core/allocation_store.hpp"
#include "ipu_compiler/core/kernel_abi.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"

namespace ipu_compiler {

// One kernel operand's access. Ordered by allocation (absent first), tile,
// address, bytes.
struct ResolvedMemoryOperand {
  std::optional<std::size_t> allocation;  // owning record index, absent when none holds the address
  std::uint16_t tile = 0;
  std::uint32_t address = 0;  // first address accessed
  std::uint32_t bytes = 0;    // access + extra of the ABI

  friend auto operator<=>(const ResolvedMemoryOperand&, const ResolvedMemoryOperand&) = default;
  friend bool operator==(const ResolvedMemoryOperand&, const ResolvedMemoryOperand&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const ResolvedMemoryOperand& o) {
    return H::combine(std::move(h), o.allocation, o.tile, o.address, o.bytes);
  }
};

using MemorySeparation = std::pair<ResolvedMemoryOperand, ResolvedMemoryOperand>;  // first <= second

struct ResolvedKernelMemoryConstraints {
  std::vector<ResolvedMemoryOperand> accesses;  // distinct, ascending
  std::vector<ResolvedMemoryOperand> classes;   // distinct, ascending
  std::vector<MemorySeparation> separations;    // distinct, ascending

  friend bool operator==(const ResolvedKernelMemoryConstraints&,
                         const ResolvedKernelMemoryConstraints&) = default;
};

// One operand of a lowered kernel call: its tensor and resolved address, and
// the bytes its codelet's ABI touches from there, resolved to the owning
// allocation. Throws CompileError (Graph).
ResolvedMemoryOperand resolve_command_operand(std::span<const AllocationRecord> records,
                                              const AllocationStoreIndex& index,
                                              const LoweredComputeCommand& command, KernelOperand operand);

// The allocation of `tensor` on `tile` live at `phase` that holds `address`:
// a Home or ExchangeStaging record directly, a HomeAlias view through its
// source tensor (at most 16 steps), or none. Throws CompileError (Graph).
ResolvedMemoryOperand resolve_operand(std::span<const AllocationRecord> records,
                                      const AllocationStoreIndex& index, TensorId tensor, std::uint16_t tile,
                                      std::uint64_t phase, std::uint32_t address, std::uint32_t bytes,
                                      std::size_t depth = 0);

// Resolves the constrained operands of every compute step of the programs,
// which must have been lowered from this schedule. Holds the allocation
// store's lock throughout and builds the store's index when it is absent.
// Throws CompileError (Graph).
ResolvedKernelMemoryConstraints resolve_memory_constraints(const Schedule& schedule,
                                                           std::span<const LoweredTileProgram> programs);

// The same over the records and the index an AllocationStore::IndexLock
// gives, for a caller that holds one lock while it resolves many tiles at
// once on the thread pool (the index is only read).
ResolvedKernelMemoryConstraints resolve_memory_constraints(std::span<const AllocationRecord> records,
                                                           const AllocationStoreIndex& index,
                                                           std::span<const LoweredTileProgram> programs);

}  // namespace ipu_compiler
