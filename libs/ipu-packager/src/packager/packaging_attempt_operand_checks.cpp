// Per-operand checks of the final kernel calls. The memory elements are the
// ipu21 ones (13 of 16 KiB from 0x4c000, 13 of 32 KiB from 0x80000); every
// span touches a run of consecutive elements, so a span is kept as its first
// and last element index and a tile's code elements as a bit mask: checking
// one operand costs a few comparisons, whatever the number of code ranges.
#include "packaging_attempt_operand_checks.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "ipu_common/checked.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_compiler/core/kernel_command.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::KernelOperand;

using ipu_exchange::tile_memory::kInterleavedEnd;
using ipu_exchange::tile_memory::kInterleavedStart;
using ipu_exchange::tile_memory::kLargeElementBytes;
using ipu_exchange::tile_memory::kLargeElementsStart;
using ipu_exchange::tile_memory::kSmallElementBytes;
using ipu_exchange::tile_memory::kSmallElementCount;
using ipu_exchange::tile_memory::kWindowEnd;
using ipu_exchange::tile_memory::kWindowStart;

// Index of the element holding `address` (inside tile SRAM).
std::uint32_t element_index(std::uint32_t address) {
  if (address < kLargeElementsStart) return (address - kWindowStart) / kSmallElementBytes;
  return kSmallElementCount + (address - kLargeElementsStart) / kLargeElementBytes;
}

AddressRange element_range(std::uint32_t index) {
  if (index < kSmallElementCount) {
    const std::uint32_t base = kWindowStart + index * kSmallElementBytes;
    return {base, base + kSmallElementBytes};
  }
  const std::uint32_t base = kLargeElementsStart + (index - kSmallElementCount) * kLargeElementBytes;
  return {base, base + kLargeElementBytes};
}

// The elements first..=last that a span touches.
struct ElementRun {
  std::uint32_t first = 0;
  std::uint32_t last = 0;
};

// No value for an empty span, one whose end overflows, or one that leaves
// 0x4c000..0xe8000.
std::optional<ElementRun> elements_of(std::uint32_t address, std::uint32_t bytes) {
  const std::optional<std::uint32_t> end = ipu_common::checked_add(address, bytes);
  if (bytes == 0 || !end || address < kWindowStart || *end > kWindowEnd) return std::nullopt;
  return ElementRun{element_index(address), element_index(*end - 1)};
}

// Bit i set when element i overlaps one of `ranges`.
std::uint32_t element_mask(const AddressRanges& ranges) {
  std::uint32_t mask = 0;
  for (const AddressRange& range : ranges) {
    const std::uint32_t start = std::max(range.start, kWindowStart);
    const std::uint32_t end = std::min(range.end, kWindowEnd);
    if (start >= end) continue;
    for (std::uint32_t i = element_index(start); i <= element_index(end - 1); ++i) mask |= 1u << i;
  }
  return mask;
}

std::string_view role(KernelOperand operand) { return operand.is_output() ? "output" : "input"; }

// One operand as the kernel sees it.
struct Operand {
  KernelOperand which;
  std::uint64_t tensor = 0;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
  ElementRun elements;
};

// The checks of one compute step of one tile.
class StepCheck {
 public:
  StepCheck(const ipu_compiler::LoweredComputeCommand& step, std::uint16_t tile, std::uint32_t code_mask)
      : step_(step), command_(*step.command), tile_(tile), code_mask_(code_mask) {}

  void run() {
    const auto& abi = command_.key->abi;
    // An input the call has no address for is no operand of the kernel.
    const std::size_t inputs = std::min(command_.inputs.size(), step_.input_addresses.size());
    if (abi) {
      for (std::size_t n = 0; n < 2; ++n) {
        if (n >= inputs) fail("kernel {} memory ABI refers to missing input {}", kernel(), n);
      }
    }
    std::optional<Operand> input0;
    for (std::size_t j = 0; j < inputs; ++j) {
      const Operand operand = locate(KernelOperand::input(j), command_.inputs[j].value, step_.input_addresses[j]);
      if (abi && j == 0) input0 = operand;
      if (abi && j == 1 && abi->input_one_class) require_interleaved(operand);
    }
    const Operand output = locate(KernelOperand::output(), command_.output.value, step_.output_address);
    if (!abi) return;
    require_apart(*input0, output);
    require_interleaved(output);
  }

 private:
  const std::string& kernel() const { return command_.key->kernel; }

  // The operand's span, checked against tile SRAM and the code elements.
  Operand locate(KernelOperand which, std::uint64_t tensor, std::uint32_t address) const {
    const std::uint32_t bytes = command_.key->operand_access_bytes(which);
    const std::optional<ElementRun> elements = elements_of(address, bytes);
    if (!elements) {
      fail("kernel {} phase {} tile {} resolves {} tensor {} outside tile SRAM at 0x{:x} for {} bytes", kernel(),
           step_.phase, tile_, role(which), tensor, address, bytes);
    }
    for (std::uint32_t i = elements->first; i <= elements->last; ++i) {
      if ((code_mask_ >> i & 1u) == 0) continue;
      const AddressRange element = element_range(i);
      fail("kernel {} phase {} tile {} resolves {} tensor {} to 0x{:x} in executable element 0x{:x}..0x{:x}",
           kernel(), step_.phase, tile_, role(which), tensor, address, element.start, element.end);
    }
    return Operand{which, tensor, address, bytes, *elements};
  }

  // `later` must not touch an element that `earlier` touches.
  void require_apart(const Operand& earlier, const Operand& later) const {
    const std::uint32_t first = std::max(earlier.elements.first, later.elements.first);
    if (first > std::min(earlier.elements.last, later.elements.last)) return;
    const AddressRange element = element_range(first);
    fail(
        "kernel {} phase {} tile {} maps {} tensor {} at 0x{:x} and {} tensor {} at 0x{:x} to effective memory "
        "element {} (0x{:x}..0x{:x})",
        kernel(), step_.phase, tile_, role(earlier.which), earlier.tensor, earlier.address, role(later.which),
        later.tensor, later.address, first, element.start, element.end);
  }

  void require_interleaved(const Operand& operand) const {
    // locate() has ruled out an overflowing end.
    if (operand.address >= kInterleavedStart && operand.address + operand.bytes <= kInterleavedEnd) return;
    fail(
        "kernel {} phase {} tile {} resolves {} tensor {} outside required interleaved memory at 0x{:x} for {} "
        "bytes",
        kernel(), step_.phase, tile_, role(operand.which), operand.tensor, operand.address, operand.bytes);
  }

  const ipu_compiler::LoweredComputeCommand& step_;
  const ipu_compiler::KernelCommand& command_;
  std::uint16_t tile_;
  std::uint32_t code_mask_;
};

}  // namespace

void check_kernel_operands(std::span<const ipu_compiler::LoweredTileProgram> programs,
                           std::span<const AddressRanges> executable_elements) {
  ipu_common::parallel_for_index(programs.size(), [&](std::size_t tile) {
    const ipu_compiler::LoweredTileProgram& program = programs[tile];
    const std::uint32_t code_mask = tile < executable_elements.size() ? element_mask(executable_elements[tile]) : 0;
    for (const ipu_compiler::LoweredTileStep& step : program.steps) {
      if (const auto* compute = std::get_if<ipu_compiler::LoweredComputeCommand>(&step))
        StepCheck(*compute, program.tile, code_mask).run();
    }
  });
}

}  // namespace ipu_runtime
