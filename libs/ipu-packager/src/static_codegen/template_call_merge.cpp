/*
 * Builds the compute steps of one phase of a static template shared by several instances. Each
 * instance's compute calls are read from its step range and folded into one shortest common
 * supersequence with TemplateCallMergeTable, and each instance is then aligned greedily onto the
 * merged list. Every merged call becomes a Compute step whose presence and operand words are
 * per-instance columns handed to TemplateRecords, plus a source map giving, per instance, the
 * program step it came from. Calls match by ordinal, operand counts, and kernel name and ABI, not
 * by operand values.
 */
#include "ipu_runtime/static_codegen/template_call_merge.hpp"

#include <algorithm>

#include "ipu_common/fatal.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/lowered_steps.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using ipu_compiler::LoweredComputeCommand;

// Kernels take the output in one register and at most seven inputs and
// arguments after it.
constexpr std::size_t kMaxKernelOperandRegisters = 7;

const std::string& codelet_name(const LoweredComputeCommand& call) { return call.command->key->kernel; }

// The calls of one instance in one phase, with their program step indices.
struct InstanceCalls {
  // Parallel to `steps`: signatures[k] was taken from program step steps[k].
  std::vector<TemplateCallSignature> signatures;
  std::vector<std::size_t> steps;
};

InstanceCalls calls_in(std::span<const ipu_compiler::LoweredTileStep> steps, StepRange range) {
  InstanceCalls calls;
  for (std::size_t s = range.start; s < range.end; ++s) {
    if (const LoweredComputeCommand* call = as_compute(steps[s])) {
      calls.signatures.emplace_back(*call);
      calls.steps.push_back(s);
    }
  }
  return calls;
}

// The source-map entry of an instance that makes no call in the phase: its
// last step there, or none when the tile has no step of the phase.
std::optional<std::size_t> phase_end_entry(StepRange range) {
  if (range.empty()) return std::nullopt;
  return range.end - 1;
}

// The operand words of a call: output, inputs, then scalar arguments.
std::uint32_t operand_word(const LoweredComputeCommand& call, std::size_t j) {
  // Example: with two inputs, j 0 is the output, j 1 and 2 are the inputs, and j 3 is the first
  // scalar argument.
  if (j == 0) return call.output_address;
  const std::size_t inputs = call.input_addresses.size();
  if (j <= inputs) return call.input_addresses[j - 1];
  return call.command->arguments[j - 1 - inputs];
}

}  // namespace

bool operator==(const TemplateCallSignature& a, const TemplateCallSignature& b) {
  const LoweredComputeCommand& x = *a.call;
  const LoweredComputeCommand& y = *b.call;
  if (x.ordinal != y.ordinal || x.input_addresses.size() != y.input_addresses.size() ||
      x.command->arguments.size() != y.command->arguments.size()) {
    return false;
  }
  // Different key objects still match when they name the same kernel with the same ABI.
  if (x.command->key != y.command->key) {
    if (codelet_name(x) != codelet_name(y) || x.command->key->abi != y.command->key->abi) return false;
  }
  return true;
}

std::vector<TemplateCallSignature> TemplateCallMergeTable::merge(std::span<const TemplateCallSignature> a,
                                                                 std::span<const TemplateCallSignature> b) {
  // Instances usually make the same calls: then the merge is either list.
  if (std::ranges::equal(a, b)) return {a.begin(), a.end()};
  // cells_(i, j) holds the length of the longest common subsequence of a[i..] and b[j..]; the
  // extra last row and column stay 0 as the base case. The member vector is reused from merge to
  // merge.
  const std::size_t width = b.size() + 1;
  cells_.assign((a.size() + 1) * width, 0);
  auto at = [&](std::size_t i, std::size_t j) -> std::uint64_t& { return cells_[i * width + j]; };
  // Filled from the ends backwards, so each cell reads only cells already computed.
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<TemplateCallSignature> merged;
  // The result length is |a| + |b| minus the common length.
  merged.reserve(a.size() + b.size() - at(0, 0));
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      merged.push_back(a[i]);
      ++i;
      ++j;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      merged.push_back(b[j++]);
    } else {
      merged.push_back(a[i++]);
    }
  }
  // One list is exhausted here, so at most one of these inserts adds anything.
  merged.insert(merged.end(), a.begin() + static_cast<std::ptrdiff_t>(i), a.end());
  merged.insert(merged.end(), b.begin() + static_cast<std::ptrdiff_t>(j), b.end());
  return merged;
}

namespace {

// Per merged position, per instance: the index of the assigned call in the
// instance's call list, or none.
using Alignment = std::vector<std::vector<std::optional<std::size_t>>>;

// Matches each instance's calls, in order, to the earliest equal merged positions; this finds
// every call whenever the instance list is a subsequence of merged, and any call left unmatched is
// fatal.
Alignment align(std::span<const TemplateCallSignature> merged, std::span<const InstanceCalls> instances) {
  Alignment alignment(merged.size(), std::vector<std::optional<std::size_t>>(instances.size()));
  for (std::size_t i = 0; i < instances.size(); ++i) {
    const auto& calls = instances[i].signatures;
    std::size_t next = 0;
    for (std::size_t c = 0; c < merged.size(); ++c) {
      if (next < calls.size() && calls[next] == merged[c]) alignment[c][i] = next++;
    }
    if (next != calls.size()) ipu_common::fatal("merged template calls do not cover an instance");
  }
  return alignment;
}

StaticTemplateStep::Compute compute_step(std::string_view name, std::size_t phase, std::size_t c,
                                         TemplateRecords& records, std::span<const InstanceCalls> instances,
                                         std::span<const std::optional<std::size_t>> assigned,
                                         std::span<const ipu_compiler::LoweredTileStep> steps) {
  const std::size_t n = instances.size();
  auto call_of = [&](std::size_t i) -> const LoweredComputeCommand* {
    if (!assigned[i]) return nullptr;
    return as_compute(steps[instances[i].steps[*assigned[i]]]);
  };
  const LoweredComputeCommand* reference = nullptr;
  // The first instance that makes the call supplies the kernel, ABI and operand layout.
  for (std::size_t i = 0; i < n && reference == nullptr; ++i) reference = call_of(i);
  if (reference == nullptr) ipu_common::fatal("merged template call is present in no instance");
  const std::size_t inputs = reference->input_addresses.size();
  const std::size_t operands = 1 + inputs + reference->command->arguments.size();
  // The call needs at least one input, and inputs plus arguments must fit the seven operand
  // registers after the output.
  if (inputs == 0 || operands - 1 > kMaxKernelOperandRegisters) {
    fail("template {} has unsupported compute ABI in phase {} call {}", name, phase, c);
  }

  StaticTemplateStep::Compute step;
  step.kernel = codelet_name(*reference);
  step.input_count = inputs;
  step.abi = reference->command->key->abi;
  TemplateColumn column(n);
  bool all_present = true;
  for (std::size_t i = 0; i < n; ++i) {
    column[i] = call_of(i) ? 1 : 0;
    all_present = all_present && column[i] != 0;
  }
  // Presence stays none when every instance makes the call; otherwise it is a 1/0 column that
  // emit_compute_step branches on to skip the call.
  step.presence = all_present ? StaticTemplateValue::none() : records.values(column);
  step.operands.reserve(operands);
  for (std::size_t j = 0; j < operands; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      const LoweredComputeCommand* call = call_of(i);
      // Instances without the call take the reference's word; their call is skipped at run time,
      // so the word only fills the column.
      column[i] = operand_word(call ? *call : *reference, j);
    }
    step.operands.push_back(records.values(column));
  }
  return step;
}

}  // namespace

void merge_template_compute_phase(std::string_view name, std::size_t phase, TemplateRecords& records,
                                  std::span<const ipu_compiler::LoweredTileStep> steps,
                                  std::span<const StepRange> ranges, TemplateBodyUnderConstruction& body,
                                  TemplateCallMergeTable& table) {
  const std::size_t n = ranges.size();
  std::vector<InstanceCalls> instances;
  instances.reserve(n);
  std::vector<TemplateCallSignature> merged;
  for (const StepRange& range : ranges) {
    instances.push_back(calls_in(steps, range));
    // Folding one instance at a time keeps every earlier instance's list a subsequence of merged.
    merged = table.merge(merged, instances.back().signatures);
  }

  // When no instance makes a call, the phase becomes one marker step mapped to each instance's
  // last phase step.
  if (merged.empty()) {
    StaticTemplateSourceMap map(n);
    for (std::size_t i = 0; i < n; ++i) map[i] = phase_end_entry(ranges[i]);
    body.steps.push_back({StaticTemplateStep::PhaseMarker{}});
    body.source_maps.push_back(std::move(map));
    return;
  }

  const Alignment alignment = align(merged, instances);
  for (std::size_t c = 0; c < merged.size(); ++c) {
    StaticTemplateSourceMap map(n);
    for (std::size_t i = 0; i < n; ++i) {
      if (alignment[c][i]) map[i] = instances[i].steps[*alignment[c][i]];
    }
    body.steps.push_back({compute_step(name, phase, c, records, instances, alignment[c], steps)});
    body.source_maps.push_back(std::move(map));
  }
  // An instance with no call in the phase gets its own last phase step, instead of none, in the
  // map of the phase's last step.
  for (std::size_t i = 0; i < n; ++i) {
    if (instances[i].signatures.empty()) body.source_maps.back()[i] = phase_end_entry(ranges[i]);
  }
}

}  // namespace ipu_runtime::static_codegen
