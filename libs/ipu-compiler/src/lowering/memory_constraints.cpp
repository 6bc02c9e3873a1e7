#include "ipu_compiler/memory_constraints.hpp"

#include <algorithm>
#include <limits>

#include <absl/container/flat_hash_set.h>

#include "lowering_support.hpp"

namespace ipu_compiler {
namespace {

using lowering_detail::fail_graph;
using lowering_detail::tensor_number;

constexpr std::size_t kMaxAliasDepth = 16;

// Resolves the operands of one store's records through its index.
template <typename StoreIndex>
class OperandResolver {
 public:
  OperandResolver(std::span<const AllocationRecord> records, const StoreIndex& index)
      : records_(records), index_(index) {}

  ResolvedMemoryOperand resolve_command(const LoweredComputeCommand& lowered, KernelOperand operand) const {
    const KernelCommand& c = *lowered.command;
    const std::string& kernel = c.key->kernel;
    TensorId tensor{};
    std::uint32_t address = 0;
    if (const std::optional<std::size_t> j = lowering_detail::operand_input(operand)) {
      if (*j >= c.inputs.size()) fail_graph("kernel {} memory ABI refers to missing input {}", kernel, *j);
      if (*j >= lowered.input_addresses.size()) fail_graph("lowered kernel {} has no address for input {}", kernel, *j);
      tensor = c.inputs[*j];
      address = lowered.input_addresses[*j];
    } else {
      tensor = c.output;
      address = lowered.output_address;
    }
    const std::uint32_t bytes = c.key->operand_access_bytes(operand);
    return resolve(tensor, c.tile, lowered.phase, address, bytes, 0);
  }

  ResolvedMemoryOperand resolve(TensorId tensor, std::uint16_t tile, std::size_t phase, std::uint32_t address,
                                std::uint32_t bytes, std::size_t depth) const {
    for (;; ++depth) {
      if (depth > kMaxAliasDepth) {
        fail_graph("allocation alias chain for tensor {} is cyclic or unreasonably deep", tensor_number(tensor));
      }
      std::optional<std::size_t> owner;
      std::optional<TensorId> alias_source;
      bool any = false;
      bool ambiguous_alias = false;
      lowering_detail::for_each_store_record_of(index_, tensor, [&](std::size_t i) {
        const AllocationRecord& r = records_[i];
        if (r.tile != tile || r.live_from > phase || phase >= r.live_until) return;
        const std::uint32_t end = ipu_common_saturating_end(r.address, r.bytes);
        if (address < r.address || address >= end) return;
        any = true;
        if (const std::optional<TensorId> source = lowering_detail::alias_source(r)) {
          if (alias_source && *alias_source != *source) ambiguous_alias = true;
          if (!alias_source) alias_source = source;
          return;
        }
        if (owner) {
          fail_graph("kernel operand tensor {} on tile {} at phase {} and 0x{:x} has multiple owning allocations",
                     tensor_number(tensor), tile, phase, address);
        }
        owner = i;
      });
      if (owner) return ResolvedMemoryOperand{owner, tile, address, bytes};
      if (!any) return ResolvedMemoryOperand{std::nullopt, tile, address, bytes};
      if (ambiguous_alias) {
        fail_graph("kernel operand tensor {} on tile {} at phase {} has ambiguous aliases", tensor_number(tensor), tile,
                   phase);
      }
      tensor = *alias_source;
    }
  }

 private:
  static std::uint32_t ipu_common_saturating_end(std::uint32_t address, std::uint32_t bytes) {
    const std::uint64_t end = std::uint64_t{address} + bytes;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(end, std::numeric_limits<std::uint32_t>::max()));
  }

  std::span<const AllocationRecord> records_;
  const StoreIndex& index_;
};

template <typename T>
std::vector<T> sorted(absl::flat_hash_set<T>& set) {
  std::vector<T> out(set.begin(), set.end());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

ResolvedKernelMemoryConstraints resolve_memory_constraints(const Schedule& schedule,
                                                           std::span<const LoweredTileProgram> programs) {
  return lowering_detail::with_locked_store_index(
      schedule.allocations, [&](std::span<const AllocationRecord> records, const auto& store_index) {
        const OperandResolver resolver(records, store_index);
        absl::flat_hash_set<ResolvedMemoryOperand> accesses;
        absl::flat_hash_set<ResolvedMemoryOperand> classes;
        absl::flat_hash_set<MemorySeparation> separations;
        const KernelOperand output = lowering_detail::output_operand();
        const KernelOperand input0 = lowering_detail::input_operand(0);
        const KernelOperand input1 = lowering_detail::input_operand(1);
        for (const LoweredTileProgram& program : programs) {
          for (const LoweredTileStep& step : program.steps) {
            const auto* lowered = std::get_if<LoweredComputeCommand>(&step);
            if (lowered == nullptr || !lowered->command->key->abi) continue;
            const bool input_one_class = lowered->command->key->abi->input_one_class;
            const ResolvedMemoryOperand out = resolver.resolve_command(*lowered, output);
            const ResolvedMemoryOperand in0 = resolver.resolve_command(*lowered, input0);
            const ResolvedMemoryOperand in1 = resolver.resolve_command(*lowered, input1);
            accesses.insert(out);
            accesses.insert(in0);
            accesses.insert(in1);
            // Resolution is deterministic, so the class and separation entries
            // reuse the access results.
            classes.insert(out);
            if (input_one_class) classes.insert(in1);
            const auto [first, second] = std::minmax(out, in0);
            separations.insert(MemorySeparation{first, second});
          }
        }
        return ResolvedKernelMemoryConstraints{sorted(accesses), sorted(classes), sorted(separations)};
      });
}

}  // namespace ipu_compiler
