// The two expansion checks of template planning and the per-instance readers
// of template values.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/lowered_steps.hpp"
#include "ipu_runtime/static_codegen/template_validation.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using ipu_compiler::LoweredComputeCommand;
using ipu_compiler::LoweredExchangeStep;

// Must match the prefix kernel_symbol_name adds in static_symbols.cpp.
constexpr std::string_view kKernelSymbolPrefix = "veltra_";

// The expanded kernel calls of one instance, kept in flat buffers that are
// reused from instance to instance.
struct ExpandedCalls {
  struct Call {
    std::string_view kernel;
    // Points at the ABI inside the lowered command key or the plan step, so those must outlive the
    // call list.
    const std::optional<ipu_compiler::KernelAbi>* abi = nullptr;
    std::size_t input_count = 0;
    std::size_t first = 0;  // of its operand words in `words`
    std::size_t count = 0;
  };
  std::vector<Call> calls;
  std::vector<std::uint32_t> words;        // output, inputs, arguments per call
  std::vector<std::string> dynamic_names;  // kernels read from records

  void clear() {
    calls.clear();
    words.clear();
    dynamic_names.clear();
  }
  std::span<const std::uint32_t> operands(const Call& call) const {
    return {words.data() + call.first, call.count};
  }
  // c must be in range for both lists; validate_template_compute_expansion checks the counts
  // first. ABIs are compared as optional values.
  bool same(std::size_t c, const ExpandedCalls& other) const {
    const Call& a = calls[c];
    const Call& b = other.calls[c];
    return a.kernel == b.kernel && *a.abi == *b.abi && a.input_count == b.input_count &&
           std::ranges::equal(operands(a), other.operands(b));
  }
};

// Reads each compute step of the instance's range in program order and skips every other step
// kind.
void lowered_calls(const ipu_compiler::LoweredTileProgram& program, StepRange range, ExpandedCalls& out) {
  out.clear();
  for (std::size_t s = range.start; s < range.end; ++s) {
    const LoweredComputeCommand* call = as_compute(program.steps[s]);
    if (call == nullptr) continue;
    const std::size_t first = out.words.size();
    out.words.push_back(call->output_address);
    out.words.insert(out.words.end(), call->input_addresses.begin(), call->input_addresses.end());
    out.words.insert(out.words.end(), call->command->arguments.begin(), call->command->arguments.end());
    out.calls.push_back({call->command->key->kernel, &call->command->key->abi, call->input_addresses.size(),
                         first, out.words.size() - first});
  }
}

// A none presence means every instance makes the call.
bool present_in(const StaticTemplatePlan& plan, std::size_t i, StaticTemplateValue presence) {
  return presence.is_none() || template_instance_value(plan, i, presence) != 0;
}

std::string expanded_kernel(const StaticTemplatePlan& plan, std::size_t i,
                            const StaticTemplateStep::Compute& step) {
  const StaticTemplateRecordWord word = template_instance_word(plan, i, step.kernel_value);
  const std::string* symbol = word.as_symbol();
  if (symbol == nullptr) fail("static template dynamic kernel is not symbolic");
  // Example: the symbol "veltra_add" yields kernel "add"; a plain value or a symbol without the
  // prefix fails.
  if (!symbol->starts_with(kKernelSymbolPrefix)) fail("static template dynamic kernel has no runtime prefix");
  return symbol->substr(kKernelSymbolPrefix.size());
}

// Rebuilds the calls instance i would run from the plan: compute steps whose presence is zero for
// it are skipped, and each operand column is read back for that instance.
void template_calls(const StaticTemplatePlan& plan, std::size_t i, ExpandedCalls& out) {
  out.clear();
  std::vector<std::size_t> dynamic_calls;
  for (const StaticTemplateStep& body_step : plan.steps) {
    const auto* step = std::get_if<StaticTemplateStep::Compute>(&body_step.step);
    if (step == nullptr || !present_in(plan, i, step->presence)) continue;
    // A static kernel views the plan's string; a dynamic one is redirected below to view its entry
    // in dynamic_names.
    std::string_view kernel = step->kernel;
    if (!step->kernel_value.is_none()) {
      dynamic_calls.push_back(out.calls.size());
      out.dynamic_names.push_back(expanded_kernel(plan, i, *step));
    }
    const std::size_t first = out.words.size();
    for (StaticTemplateValue operand : step->operands)
      out.words.push_back(template_instance_value(plan, i, operand));
    out.calls.push_back(
        {kernel, &step->abi, static_cast<std::size_t>(step->input_count), first, step->operands.size()});
  }
  // The names are stored once the list no longer grows.
  for (std::size_t d = 0; d < dynamic_calls.size(); ++d)
    out.calls[dynamic_calls[d]].kernel = out.dynamic_names[d];
}

// Word w of a row, 0 beyond its end.
std::uint32_t row_word(const std::vector<std::uint32_t>& row, std::size_t w) {
  return w < row.size() ? row[w] : 0;
}

// 1 when the lowered exchange needs a barrier, the value the template's barrier word must hold.
std::uint32_t barrier_flag(const LoweredExchangeStep& step) { return exchange_needs_barrier(step) ? 1 : 0; }

void check_sender_patch(const StaticTemplatePlan& plan, std::size_t i, std::size_t k,
                        const StaticTemplateStep::Exchange& step, const std::optional<SenderPatch>& patch,
                        std::uint32_t plan_address) {
  // Without a patch value in the template, the lowered exchange must have no sender patch.
  if (step.patch_value.is_none()) {
    if (patch) fail("static template {} instance {} exchange {} omits a sender patch", plan.name, i, k);
    return;
  }
  // The template value must equal the lowered patch value, or 0 when the lowered exchange has
  // none.
  if (template_instance_value(plan, i, step.patch_value) != (patch ? patch->value : 0)) {
    fail(
        "static template {} instance {} exchange {} sender instruction does not match the lowered tile "
        "program",
        plan.name, i, k);
  }
  if (!patch) return;
  // An explicit address value must match; otherwise the patch is expressed as a word offset into
  // the plan.
  if (!step.patch_address.is_none()) {
    if (template_instance_value(plan, i, step.patch_address) != patch->address) {
      fail(
          "static template {} instance {} exchange {} sender address does not match the lowered tile program",
          plan.name, i, k);
    }
    return;
  }
  // Example: plan address 0x2000 and word 3 give 0x200C; 64-bit arithmetic lets a sum past 32 bits
  // be rejected instead of wrapping.
  const std::uint64_t offset_address = std::uint64_t{plan_address} + 4 * std::uint64_t{patch->word};
  if (step.has_patch != 1 || step.patch_word != patch->word || offset_address > 0xFFFFFFFF ||
      offset_address != patch->address) {
    fail("static template {} instance {} exchange {} sender offset does not address the lowered plan word",
         plan.name, i, k);
  }
}

}  // namespace

StaticTemplateRecordWord template_instance_word(const StaticTemplatePlan& plan, std::size_t instance,
                                                StaticTemplateValue value) {
  // Immediates are the same for every instance, record slots are per instance, and any other kind
  // reads the shared table.
  switch (value.kind()) {
    case StaticTemplateValueKind::Immediate:
      return StaticTemplateRecordWord::value(value.immediate_value());
    case StaticTemplateValueKind::Record:
      if (instance >= plan.records.size() || value.slot() >= plan.records[instance].size()) {
        fail("static template value references a missing record slot");
      }
      return plan.records[instance][value.slot()];
    default:
      if (value.slot() >= plan.shared_values.size())
        fail("static template value references a missing shared slot");
      return plan.shared_values[value.slot()];
  }
}

std::uint32_t template_instance_value(const StaticTemplatePlan& plan, std::size_t instance,
                                      StaticTemplateValue value) {
  const StaticTemplateRecordWord word = template_instance_word(plan, instance, value);
  const std::uint32_t* v = word.as_value();
  // Callers here need a number, so a word that holds a symbol fails.
  if (v == nullptr) fail("static template address resolves to a symbol");
  return *v;
}

void validate_template_compute_expansion(const ipu_compiler::LoweredTileProgram& program,
                                         const StaticTemplatePlan& plan) {
  ExpandedCalls lowered;
  ExpandedCalls expanded;
  for (std::size_t i = 0; i < plan.instances.size(); ++i) {
    lowered_calls(program, plan.instances[i], lowered);
    // Both buffers are reused from instance to instance; each reader clears its buffer first.
    template_calls(plan, i, expanded);
    if (expanded.calls.size() != lowered.calls.size()) {
      fail("static template {} instance {} expands to {} compute calls, expected {}", plan.name, i,
           expanded.calls.size(), lowered.calls.size());
    }
    for (std::size_t c = 0; c < expanded.calls.size(); ++c) {
      if (!expanded.same(c, lowered)) {
        fail("static template {} instance {} compute call {} does not match the lowered tile program",
             plan.name, i, c);
      }
    }
  }
}

void validate_template_exchange_expansion(const ipu_compiler::LoweredTileProgram& program,
                                          const StaticTemplatePlan& plan,
                                          const TemplateExchangeTables& tables) {
  // Body exchanges in plan order; the k-th one is compared with the k-th exchange step of every
  // instance.
  std::vector<const StaticTemplateStep::Exchange*> body;
  for (const StaticTemplateStep& step : plan.steps) {
    if (const auto* exchange = std::get_if<StaticTemplateStep::Exchange>(&step.step))
      body.push_back(exchange);
  }
  const std::size_t n = plan.instances.size();
  std::vector<std::vector<std::size_t>> exchanges(n);  // program steps, per instance
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t s = plan.instances[i].start; s < plan.instances[i].end; ++s) {
      if (as_exchange(program.steps[s])) exchanges[i].push_back(s);
    }
    if (exchanges[i].size() != body.size()) {
      fail("static template {} exchange count differs from the lowered tile program", plan.name);
    }
  }
  std::vector<const std::vector<std::uint32_t>*> rows(n);
  for (std::size_t k = 0; k < body.size(); ++k) {
    const StaticTemplateStep::Exchange& step = *body[k];
    std::size_t longest = 0;
    for (std::size_t i = 0; i < n; ++i) {
      rows[i] = tables.rows.at(exchanges[i][k]);
      if (rows[i] == nullptr) fail("static template exchange has no normalized row");
      longest = std::max(longest, rows[i]->size());
    }
    // Words past a row's end read as 0. A word must be patched exactly when it varies across
    // instances, so a uniform word that is patched, or a varying word that is not, fails; with one
    // instance every word is uniform and none may be patched.
    for (std::size_t w = 0; w < longest; ++w) {
      bool uniform = true;
      for (std::size_t i = 1; i < n && uniform; ++i) uniform = row_word(*rows[i], w) == row_word(*rows[0], w);
      const bool patched = std::ranges::any_of(step.word_patches, [&](const auto& p) { return p.word == w; });
      if (uniform == patched) {
        fail(
            "static template {} exchange {} dynamic plan word {} representation differs from the lowered "
            "tile program",
            plan.name, k, w);
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t s = exchanges[i][k];
      const std::optional<std::uint32_t> address = tables.plan_addresses.at(s);
      if (!address) fail("static template exchange has no plan address");
      const auto& lowered = std::get<LoweredExchangeStep>(program.steps[s]);
      // Each instance's plan address and barrier flag values must match its own lowered step.
      if (template_instance_value(plan, i, step.plan_address) != *address ||
          template_instance_value(plan, i, step.barrier) != barrier_flag(lowered)) {
        fail("static template {} instance {} exchange {} control does not match the lowered tile program",
             plan.name, i, k);
      }
      for (const StaticTemplateWordPatch& patch : step.word_patches) {
        if (template_instance_value(plan, i, patch.value) != row_word(*rows[i], patch.word)) {
          fail(
              "static template {} instance {} exchange {} plan word {} does not match the lowered tile "
              "program",
              plan.name, i, k, patch.word);
        }
      }
      check_sender_patch(plan, i, k, step, tables.sender_patches.at(s), *address);
    }
  }
}

}  // namespace ipu_runtime::static_codegen
