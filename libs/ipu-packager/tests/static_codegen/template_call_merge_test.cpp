/*
 * Tests merge_template_compute_phase, which aligns the compute calls of one phase across template
 * instances into a single body sequence. A call present in every instance gets presence none, and
 * a call missing from some instances gets a presence value backed by a per-instance record word.
 * Source maps give, for each body step, each instance's global step index or nullopt.
 * TemplateCallMergeTable does the underlying sequence merge on call signatures and is also tested
 * on its own.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codegen_fixture.hpp"
#include "ipu_runtime/static_codegen/template_call_merge.hpp"
#include "template_fixture.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using test::compute_step;
using test::error_text;
using V = StaticTemplateValue;

// The steps of one compute phase per instance, laid out one instance after
// the other, and the merge of that phase.
struct Phase {
  // All instances concatenated, so source-map indices are global across instances.
  std::vector<ipu_compiler::LoweredTileStep> steps;
  // Half-open range of each instance within steps.
  std::vector<StepRange> ranges;
  // Sized to the instance count, one record per instance.
  TemplateRecords records;
  TemplateBodyUnderConstruction body;

  explicit Phase(std::vector<std::vector<ipu_compiler::LoweredTileStep>> instances)
      : records(instances.size()) {
    for (auto& instance : instances) {
      const std::size_t start = steps.size();
      for (auto& step : instance) steps.push_back(std::move(step));
      ranges.push_back({start, steps.size()});
    }
  }

  void merge() {
    TemplateCallMergeTable table;
    // The template name and phase 2 appear verbatim in the ABI error text checked below.
    merge_template_compute_phase("encoder_layer", 2, records, steps, ranges, body, table);
  }

  std::vector<std::string> kernels() const {
    std::vector<std::string> names;
    for (const auto& step : body.steps) {
      const auto* call = std::get_if<StaticTemplateStep::Compute>(&step.step);
      // Any non-compute body step is listed as marker.
      names.push_back(call ? call->kernel : "marker");
    }
    return names;
  }
  const StaticTemplateStep::Compute& call(std::size_t c) const {
    // Throws if c is out of range or the body step is not a compute call.
    return std::get<StaticTemplateStep::Compute>(body.steps.at(c).step);
  }
};

// Every call has phase 0 and the single input 0x90000, and differs only by kernel, output and
// ordinal.
ipu_compiler::LoweredTileStep call(const std::string& kernel, std::uint32_t output, std::size_t ordinal = 0) {
  return test::with_ordinal(compute_step(0, kernel, {0x90000}, output), ordinal);
}

TEST(TemplateCallMerge, MissingCallBecomesAPresenceColumn) {
  Phase phase({{call("k1", 0x100), call("k2", 0x200, 2)},
               {call("k1", 0x100), call("k3", 0x300, 1), call("k2", 0x200, 2)}});
  phase.merge();
  // k3 appears only in instance 1, so it is slotted between k1 and k2, which both instances share.
  EXPECT_EQ(phase.kernels(), (std::vector<std::string>{"k1", "k3", "k2"}));
  EXPECT_EQ(phase.call(0).presence, V::none());
  EXPECT_EQ(phase.call(1).presence, V::record(0));
  EXPECT_EQ(phase.records.records()[0][0], StaticTemplateRecordWord::value(0));
  EXPECT_EQ(phase.records.records()[1][0], StaticTemplateRecordWord::value(1));
  // Instance 0 borrows instance 1's operands for k3, so they stay uniform.
  EXPECT_EQ(phase.call(1).operands, (std::vector<V>{V::immediate(0x300), V::immediate(0x90000)}));
  EXPECT_EQ(phase.records.record_words(), 1u);
  // Source maps point at each instance's own step, none where absent.
  using Map = StaticTemplateSourceMap;
  // Instance 1 starts at global step 2, so its k1, k3 and k2 are steps 2, 3 and 4.
  EXPECT_EQ(phase.body.source_maps, (std::vector<Map>{{0, 2}, {std::nullopt, 3}, {1, 4}}));
}

TEST(TemplateCallMerge, TiesKeepTheFirstInstanceOrderFirst) {
  Phase phase({{call("a", 0x100), call("b", 0x200)}, {call("b", 0x200), call("a", 0x100)}});
  phase.merge();
  // The orders a,b and b,a can share only one call, so one a lands on each side of b, with
  // instance 0's a first.
  EXPECT_EQ(phase.kernels(), (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(phase.call(0).presence, V::record(0));  // (1, 0)
  EXPECT_EQ(phase.call(1).presence, V::none());
  EXPECT_EQ(phase.call(2).presence, V::record(1));  // (0, 1)
}

TEST(TemplateCallMerge, SignatureIncludesNameAndOrdinal) {
  Phase names({{call("gemm", 0x100)}, {call("gelu", 0x100)}});
  names.merge();
  // Calls that differ in name, ordinal or ABI have different signatures and stay as separate body
  // steps.
  EXPECT_EQ(names.kernels(), (std::vector<std::string>{"gemm", "gelu"}));
  Phase ordinals({{call("gemm", 0x100, 0)}, {call("gemm", 0x100, 1)}});
  ordinals.merge();
  EXPECT_EQ(ordinals.kernels(), (std::vector<std::string>{"gemm", "gemm"}));
  Phase abis({{call("gemm", 0x100)}, {test::with_abi(call("gemm", 0x100), {false, 64, 64, 0, 0, 0, 0})}});
  abis.merge();
  EXPECT_EQ(abis.kernels(), (std::vector<std::string>{"gemm", "gemm"}));
}

TEST(TemplateCallMerge, OperandRegisterLimits) {
  auto with_operands = [](std::size_t inputs, std::size_t arguments) {
    std::vector<std::uint32_t> args(arguments, 5);
    ipu_compiler::LoweredTileStep step = compute_step(0, "k", {}, 0x100, args);
    std::get<ipu_compiler::LoweredComputeCommand>(step).input_addresses.assign(inputs, 0x200);
    Phase phase({{step}});
    return error_text<RuntimeError>([&] { phase.merge(); });
  };
  // Four inputs with three arguments are accepted, while one more input, or no operands at all, is
  // refused.
  EXPECT_EQ(with_operands(4, 3), "no error");
  EXPECT_EQ(with_operands(5, 3), "template encoder_layer has unsupported compute ABI in phase 2 call 0");
  EXPECT_EQ(with_operands(0, 0), "template encoder_layer has unsupported compute ABI in phase 2 call 0");
}

TEST(TemplateCallMerge, PhaseWithoutCallsIsOneMarker) {
  // Instance 0 has an idle marker, instance 1 no step at all in the phase.
  Phase phase({{test::idle_marker(0)}, {}});
  phase.merge();
  EXPECT_EQ(phase.kernels(), (std::vector<std::string>{"marker"}));
  // Instance 0 maps to its idle marker at step 0, and instance 1 has no step to point at.
  EXPECT_EQ(phase.body.source_maps, (std::vector<StaticTemplateSourceMap>{{0, std::nullopt}}));
}

TEST(TemplateCallMerge, InstanceWithoutCallsMapsToItsLastStepOrNothing) {
  Phase phase({{call("k1", 0x100)}, {test::idle_marker(0)}, {}});
  phase.merge();
  // The second instance's only step is the marker at global step 1, so its map entry points there.
  EXPECT_EQ(phase.body.source_maps, (std::vector<StaticTemplateSourceMap>{{0, 1, std::nullopt}}));
}

TEST(TemplateCallMergeTable, ReusedAcrossMerges) {
  std::vector<ipu_compiler::LoweredTileStep> steps{call("a", 1), call("b", 2), call("c", 3)};
  auto sig = [&](std::size_t s) {
    return TemplateCallSignature(std::get<ipu_compiler::LoweredComputeCommand>(steps[s]));
  };
  TemplateCallMergeTable table;
  const std::vector<TemplateCallSignature> abc{sig(0), sig(1), sig(2)};
  const std::vector<TemplateCallSignature> ac{sig(0), sig(2)};
  const std::vector<TemplateCallSignature> cb{sig(2), sig(1)};
  // merge returns a sequence that keeps the order of both inputs; for ac and cb the shared c keeps
  // a before it and b after it. The same table gives these results after earlier merges.
  EXPECT_EQ(table.merge(ac, abc), abc);
  EXPECT_EQ(table.merge(abc, ac), abc);
  EXPECT_EQ(table.merge(ac, cb), (std::vector<TemplateCallSignature>{sig(0), sig(2), sig(1)}));
  // An empty side yields the other sequence unchanged.
  EXPECT_EQ(table.merge({}, cb), cb);
}

}  // namespace
}  // namespace ipu_runtime::static_codegen
