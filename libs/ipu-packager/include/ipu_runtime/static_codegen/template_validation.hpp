// The checks that a template body stands for the lowered tile program: after
// its record values are substituted, every instance must make exactly the
// kernel calls and exchanges the program would have made, and every kernel
// call must keep the tile's memory rules. Template planning runs the two
// expansion checks on every plan before accepting it; the packager runs the
// operand check on every plan of every tile once addresses are final.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_runtime/static_codegen/template_plan.hpp"

namespace ipu_runtime::static_codegen {

// The packager's exchange data of a tile program, one entry per program step
// (filled for exchange steps only). Rows are borrowed from the caller's list.
struct TemplateExchangeTables {
  std::vector<std::optional<std::uint32_t>> plan_addresses;
  std::vector<const std::vector<std::uint32_t>*> rows;  // null: no normalised row
  std::vector<std::optional<SenderPatch>> sender_patches;
};

// The record word `value` reads in instance `instance`: an immediate's value,
// word `slot` of the instance's record, or the shared word `slot`.
// RuntimeError "static template value references a missing record slot" or
// "... missing shared slot".
StaticTemplateRecordWord template_instance_word(const StaticTemplatePlan& plan, std::size_t instance,
                                                StaticTemplateValue value);

// As template_instance_word, as a number: RuntimeError "static template
// address resolves to a symbol" for a Symbol word.
std::uint32_t template_instance_value(const StaticTemplatePlan& plan, std::size_t instance,
                                      StaticTemplateValue value);

// Every instance expands to the program's compute calls in its step range:
// same kernels, memory ABIs, input counts and operand words, in order.
void validate_template_compute_expansion(const ipu_compiler::LoweredTileProgram& program,
                                         const StaticTemplatePlan& plan);

// Every instance expands to the program's exchange steps in its step range:
// plan addresses, barriers, plan words and sender patches.
void validate_template_exchange_expansion(const ipu_compiler::LoweredTileProgram& program,
                                          const StaticTemplatePlan& plan,
                                          const TemplateExchangeTables& tables);

// Every kernel call with a memory ABI keeps its output (and, with the ABI's
// flag, input 1) in interleaved memory and its output and input 0 in
// different memory elements. The key's own CompileErrors pass through.
void validate_template_kernel_operands(const StaticTemplatePlan& plan);

}  // namespace ipu_runtime::static_codegen
