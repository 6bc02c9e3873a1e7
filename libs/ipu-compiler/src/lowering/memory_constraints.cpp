/*
 * Resolves the memory operands of lowered kernel commands to the allocation records that own their
 * addresses, and gathers the results into sorted constraint lists. resolve_memory_constraints
 * walks every compute step whose kernel key has a memory ABI. For each operand,
 * resolve_command_operand picks the tensor and address, and resolve_operand finds the live record
 * on that tile and phase that covers the address, following home-alias records to their source
 * tensors. Results are collected in hash sets, so repeats collapse, and are returned sorted so
 * their order never depends on hashing.
 */
#include "ipu_compiler/lowering/memory_constraints.hpp"

#include <algorithm>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "lowering_support.hpp"

namespace ipu_compiler {
namespace {

// resolve_operand fails once depth exceeds this limit, so a call starting at depth 0 follows at
// most 16 aliases (17 lookups) before failing.
constexpr std::size_t kMaxAliasDepth = 16;

// Copies the set into a vector ordered by the element type's own ordering, so the output does not
// depend on the set's iteration order.
template <typename T>
std::vector<T> sorted(absl::flat_hash_set<T>& set) {
  std::vector<T> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Returns the owning record index when exactly one non-alias record matches, and an empty owner
// when no record on the tile is live at the phase and covers the address. Otherwise it follows the
// single alias source. An owner wins even when matching aliases disagree; two owners, or only
// aliases with different sources, fail. The range test is half-open: a record at 0x100 ending at
// 0x140 covers 0x13f but not 0x140.
ResolvedMemoryOperand resolve_operand(std::span<const AllocationRecord> records,
                                      const AllocationStoreIndex& index, TensorId tensor, std::uint16_t tile,
                                      std::uint64_t phase, std::uint32_t address, std::uint32_t bytes,
                                      std::size_t depth) {
  // Only the tensor changes along an alias chain; address and size stay the
  // operand's.
  for (;; ++depth) {
    if (depth > kMaxAliasDepth) {
      fail_graph("allocation alias chain for tensor {} is cyclic or unreasonably deep", tensor);
    }
    std::optional<std::size_t> owner;
    std::optional<TensorId> alias_source;
    bool any = false;
    bool ambiguous_alias = false;
    for (const std::size_t i : index.tensor_indices(tensor)) {
      const AllocationRecord& r = records[i];
      if (r.tile != tile || !r.is_live_at(phase)) continue;
      if (address < r.address || address >= r.end()) continue;
      any = true;
      if (r.kind.is_home_alias()) {
        // The first source seen is kept; a later, different source only marks the chain ambiguous,
        // which matters only if no owner turns up.
        if (alias_source && *alias_source != r.kind.source()) ambiguous_alias = true;
        if (!alias_source) alias_source = r.kind.source();
        continue;
      }
      if (owner) {
        fail_graph(
            "kernel operand tensor {} on tile {} at phase {} and 0x{:x} has multiple owning allocations",
            tensor, tile, phase, address);
      }
      owner = i;
    }
    if (owner) return ResolvedMemoryOperand{owner, tile, address, bytes};
    if (!any) return ResolvedMemoryOperand{std::nullopt, tile, address, bytes};
    if (ambiguous_alias) {
      fail_graph("kernel operand tensor {} on tile {} at phase {} has ambiguous aliases", tensor, tile,
                 phase);
    }
    tensor = *alias_source;
  }
}

// An input operand needs both a tensor in the command and a lowered address at the same position;
// the output uses the command's single output. The access size comes from the kernel key, and
// resolution starts at alias depth 0.
ResolvedMemoryOperand resolve_command_operand(std::span<const AllocationRecord> records,
                                              const AllocationStoreIndex& index,
                                              const LoweredComputeCommand& lowered, KernelOperand operand) {
  const KernelCommand& c = *lowered.command;
  const std::string& kernel = c.key->kernel;
  TensorId tensor{};
  std::uint32_t address = 0;
  if (operand.is_input()) {
    const std::size_t j = operand.index;
    if (j >= c.inputs.size()) fail_graph("kernel {} memory ABI refers to missing input {}", kernel, j);
    if (j >= lowered.input_addresses.size())
      fail_graph("lowered kernel {} has no address for input {}", kernel, j);
    tensor = c.inputs[j];
    address = lowered.input_addresses[j];
  } else {
    tensor = c.output;
    address = lowered.output_address;
  }
  const std::uint32_t bytes = c.key->operand_access_bytes(operand);
  return resolve_operand(records, index, tensor, c.tile, lowered.phase, address, bytes, 0);
}

ResolvedKernelMemoryConstraints resolve_memory_constraints(const Schedule& schedule,
                                                           std::span<const LoweredTileProgram> programs) {
  // Held to the end: calls for several tiles run one after another and share
  // the store's index, built by the first of them.
  const AllocationStore::IndexLock lock = schedule.allocations.lock_index();
  return resolve_memory_constraints(lock.records(), lock.index(), programs);
}

ResolvedKernelMemoryConstraints resolve_memory_constraints(std::span<const AllocationRecord> records,
                                                           const AllocationStoreIndex& index,
                                                           std::span<const LoweredTileProgram> programs) {
  const auto resolve = [&](const LoweredComputeCommand& lowered, KernelOperand operand) {
    return resolve_command_operand(records, index, lowered, operand);
  };
  // Three sets: every resolved operand, the operands that carry a memory class, and the
  // output/input-0 pairs that must be placed apart.
  absl::flat_hash_set<ResolvedMemoryOperand> accesses;
  absl::flat_hash_set<ResolvedMemoryOperand> classes;
  absl::flat_hash_set<MemorySeparation> separations;
  for (const LoweredTileProgram& program : programs) {
    for (const LoweredTileStep& step : program.steps) {
      const auto* lowered = std::get_if<LoweredComputeCommand>(&step);
      // Only compute steps whose kernel key has a memory ABI contribute. Input 1 is always
      // resolved, so such a command with fewer than two inputs fails in resolve_command_operand.
      if (lowered == nullptr || !lowered->command->key->abi) continue;
      const ResolvedMemoryOperand out = resolve(*lowered, KernelOperand::output());
      const ResolvedMemoryOperand in0 = resolve(*lowered, KernelOperand::input(0));
      const ResolvedMemoryOperand in1 = resolve(*lowered, KernelOperand::input(1));
      accesses.insert(out);
      accesses.insert(in0);
      accesses.insert(in1);
      // Resolution is deterministic, so the class and separation entries reuse
      // the access results: output (and input 1 when flagged) carry a memory
      // class; output and input 0 are placed apart.
      classes.insert(out);
      if (lowered->command->key->abi->input_one_class) classes.insert(in1);
      // Ordering the pair with minmax makes (a, b) and (b, a) the same set entry.
      const auto [first, second] = std::minmax(out, in0);
      separations.insert(MemorySeparation{first, second});
    }
  }
  return ResolvedKernelMemoryConstraints{sorted(accesses), sorted(classes), sorted(separations)};
}

}  // namespace ipu_compiler
