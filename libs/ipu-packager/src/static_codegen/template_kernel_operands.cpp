// The memory rules of a template's kernel calls, checked per instance once
// the packager has fixed every address.
#include <string>

#include "ipu_compiler/core/kernel_abi.hpp"
#include "ipu_compiler/core/specialization_key.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_package/memory_elements.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/template_validation.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using ipu_compiler::KernelOperand;

// Dynamic kernel symbols must begin with this prefix, and checked_kernel strips it to get the
// kernel name stored in the specialization key.
constexpr std::string_view kKernelSymbolPrefix = "veltra_";
using ipu_exchange::tile_memory::kInterleavedEnd;
using ipu_exchange::tile_memory::kInterleavedStart;

// One kernel call of one instance being checked.
struct OperandCheck {
  // Plan, instance and step serve only to name the failing call in error messages.
  const StaticTemplatePlan& plan;
  std::size_t instance;
  std::size_t step;
  // Kernel name and ABI of this call; operand_access_bytes on it gives how many bytes each operand
  // touches.
  ipu_compiler::SpecializationKey key;
  // Resolved addresses for this instance, filled by validate_template_kernel_operands before any
  // check runs. It can be shorter than the operands a check asks for, and span then fails.
  std::vector<std::uint32_t> words;  // output, then inputs

  // (address, bytes) of an operand.
  std::pair<std::uint32_t, std::uint32_t> span(KernelOperand operand) const {
    // The output sits at position 0 and input k at k + 1, so input(0) reads words[1].
    const std::size_t position = operand.is_output() ? 0 : operand.index + 1;
    if (position >= words.size()) fail("static template kernel constraint has no operand");
    return {words[position], key.operand_access_bytes(operand)};
  }

  void interleaved(KernelOperand operand) const {
    const auto [start, bytes] = span(operand);
    // Computed in 64 bits so an end past 32 bits is caught instead of wrapping: start 0xFFFFFFF0
    // with 0x20 bytes gives 0x100000010 and fails.
    const std::uint64_t end = std::uint64_t{start} + bytes;
    if (end > 0xFFFFFFFF) fail("static template kernel operand span overflows");
    // The span is half-open, so an operand may end exactly at kInterleavedEnd.
    if (start < kInterleavedStart || end > kInterleavedEnd) {
      fail(
          "static template {} instance {} step {} kernel {} resolves {} outside interleaved memory at "
          "0x{:x}..0x{:x}",
          plan.name, instance, step, key.kernel, ipu_compiler::debug_string(operand), start, end);
    }
  }

  // Fails when the two operands share any memory element. The first operand's elements are
  // recorded before the second is tested.
  void distinct_elements(KernelOperand first, KernelOperand second) const {
    struct Taken {
      KernelOperand operand;
      std::uint32_t address;
    };
    // A flat list scanned linearly; it only ever holds the elements of these two operands.
    std::vector<std::pair<std::uint32_t, Taken>> taken;  // element index → operand
    for (KernelOperand operand : {first, second}) {
      const auto [start, bytes] = span(operand);
      // No result means the span lies outside tile SRAM.
      const auto elements = ipu_package::ipu21_effective_memory_elements(start, bytes);
      if (!elements) {
        fail(
            "static template {} instance {} step {} kernel {} resolves {} outside tile SRAM at 0x{:x} for {} "
            "bytes",
            plan.name, instance, step, key.kernel, ipu_compiler::debug_string(operand), start, bytes);
      }
      for (const ipu_package::MemoryElement& element : *elements) {
        for (const auto& [index, owner] : taken) {
          // Only a clash with the other operand fails; an element seen again for the same operand
          // is passed over.
          if (index == element.index && owner.operand != operand) {
            fail(
                "static template {} instance {} step {} kernel {} maps {} at 0x{:x} and {} at 0x{:x} to "
                "memory "
                "element {}",
                plan.name, instance, step, key.kernel, ipu_compiler::debug_string(owner.operand),
                owner.address, ipu_compiler::debug_string(operand), start, element.index);
          }
        }
      }
      // Recorded only after the whole operand has been tested, so an operand never clashes with
      // itself.
      for (const ipu_package::MemoryElement& element : *elements)
        taken.push_back({element.index, {operand, start}});
    }
  }
};

// Gives the step's fixed kernel name when it has no per-instance kernel value; otherwise instance
// i's word must be a symbol carrying kKernelSymbolPrefix, and the name is what follows the prefix.
std::string checked_kernel(const StaticTemplatePlan& plan, std::size_t i, std::size_t s,
                           const StaticTemplateStep::Compute& step) {
  if (step.kernel_value.is_none()) return step.kernel;
  const StaticTemplateRecordWord word = template_instance_word(plan, i, step.kernel_value);
  const std::string* symbol = word.as_symbol();
  if (symbol == nullptr)
    fail("static template {} instance {} step {} has a nonsymbolic dynamic kernel", plan.name, i, s);
  if (!symbol->starts_with(kKernelSymbolPrefix)) fail("static template kernel symbol has no runtime prefix");
  return symbol->substr(kKernelSymbolPrefix.size());
}

}  // namespace

// For every compute step and every instance in which it runs, resolves the kernel and operand
// addresses, then checks the memory rules the step's ABI sets. Other step kinds are skipped.
void validate_template_kernel_operands(const StaticTemplatePlan& plan) {
  for (std::size_t s = 0; s < plan.steps.size(); ++s) {
    const auto* step = std::get_if<StaticTemplateStep::Compute>(&plan.steps[s].step);
    if (step == nullptr) continue;
    for (std::size_t i = 0; i < plan.instances.size(); ++i) {
      // A presence value of 0 means the step does not run in instance i, so it has no rules to
      // keep.
      if (!step->presence.is_none() && template_instance_value(plan, i, step->presence) == 0) continue;
      OperandCheck check{plan, i, s, {}, {}};
      // Resolved before the ABI test, so a bad dynamic kernel symbol fails even in a step without
      // an ABI.
      check.key.kernel = checked_kernel(plan, i, s, *step);
      check.key.abi = step->abi;
      // One output plus input_count inputs, capped at the operands the step lists.
      const std::size_t count = std::min<std::size_t>(step->operands.size(), step->input_count + 1);
      for (std::size_t j = 0; j < count; ++j)
        check.words.push_back(template_instance_value(plan, i, step->operands[j]));
      // Without an ABI there are no memory classes to check.
      if (!step->abi) continue;
      // The output must lie in interleaved memory, and input 1 too when input_one_class is set.
      // The output and input 0 must then use different memory elements.
      check.interleaved(KernelOperand::output());
      if (step->abi->input_one_class) check.interleaved(KernelOperand::input(1));
      check.distinct_elements(KernelOperand::output(), KernelOperand::input(0));
    }
  }
}

}  // namespace ipu_runtime::static_codegen
