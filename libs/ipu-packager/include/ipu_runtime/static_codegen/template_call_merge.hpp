// The kernel-call merge of template planning. On one tile the instances of a
// repeated region need not make the same kernel calls in a compute phase; the
// merge builds one body call sequence that holds every instance's calls as a
// subsequence (the shortest common supersequence by call signature), marks per
// instance which body calls it makes, and turns each per-instance operand and
// presence column into a StaticTemplateValue. Template planning runs it once
// per compute phase of every template.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_runtime/static_codegen/template_plan.hpp"
#include "ipu_runtime/static_codegen/template_records.hpp"

namespace ipu_runtime::static_codegen {

// What decides whether calls of two instances are the same call: codelet
// name, ordinal, memory ABI, input count and argument count. Addresses and
// argument values are not part of it. Borrows the call.
struct TemplateCallSignature {
  const ipu_compiler::LoweredComputeCommand* call = nullptr;

  explicit TemplateCallSignature(const ipu_compiler::LoweredComputeCommand& c) : call(&c) {}
  friend bool operator==(const TemplateCallSignature& a, const TemplateCallSignature& b);
};

// Reusable working memory of the merge (its dynamic-programming table), so a
// tile's phases and instances share one allocation.
class TemplateCallMergeTable {
 public:
  // The shortest common supersequence of `a` and `b` by signature. Where
  // neither side is longer, the first list's call goes first: (a, b) and
  // (b, a) give (a, b, a).
  std::vector<TemplateCallSignature> merge(std::span<const TemplateCallSignature> a,
                                           std::span<const TemplateCallSignature> b);

 private:
  std::vector<std::uint64_t> cells_;
};

// The body of a template while it is planned: its steps and, per step, the
// program step each instance's copy of it is.
struct TemplateBodyUnderConstruction {
  std::vector<StaticTemplateStep> steps;
  std::vector<StaticTemplateSourceMap> source_maps;
};

// Merges the calls of compute phase `phase` (relative to the instance; range
// i is the phase's step range in instance i) into `body`: one Compute step
// per merged call, or one PhaseMarker step when no instance calls a kernel.
// An instance whose range is empty maps to no program step. RuntimeError
// "template {name} has unsupported compute ABI in phase {phase} call {c}"
// (no input, or more than 7 inputs and arguments); the errors of `records`.
void merge_template_compute_phase(std::string_view name, std::size_t phase, TemplateRecords& records,
                                  std::span<const ipu_compiler::LoweredTileStep> steps,
                                  std::span<const StepRange> ranges, TemplateBodyUnderConstruction& body,
                                  TemplateCallMergeTable& table);

}  // namespace ipu_runtime::static_codegen
