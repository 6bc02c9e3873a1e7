/*
 * Tests the validators that expand a planned static template back into per-instance steps and
 * compare it with the lowered tile program: compute calls, exchange words and control, sender
 * patches, and kernel operand placement. It also tests template_instance_value and
 * template_instance_word, which read an immediate, record or shared value for one instance. Each
 * case starts from a fresh, passing plan of the three-layer schedule or from operand_plan, breaks
 * one field and checks the exact error text.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codegen_fixture.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_runtime/static_codegen/template_planning.hpp"
#include "ipu_runtime/static_codegen/template_validation.hpp"
#include "template_fixture.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using test::error_text;
using V = StaticTemplateValue;
using W = StaticTemplateRecordWord;

// The planned three-layer schedule and its exchange tables, to be broken.
struct Planned {
  // Declared before plan, whose initializer reads schedule, so this member order must stay.
  test::LayerSchedule schedule = test::three_layers();
  // Plans the schedule's regions and keeps the first template; at() throws if planning produced
  // none.
  StaticTemplatePlan plan = plan_static_templates(schedule.input(), schedule.regions, 0, false).plans.at(0);
  TemplateExchangeTables tables;

  // Builds tables indexed by program step. Each exchange step gets the next entry of the
  // schedule's per-exchange lists, in order. Every other step keeps a default address, a null row
  // and a default patch.
  Planned() {
    tables.plan_addresses.resize(schedule.program.steps.size());
    tables.rows.resize(schedule.program.steps.size(), nullptr);
    tables.sender_patches.resize(schedule.program.steps.size());
    std::size_t next = 0;
    for (std::size_t s = 0; s < schedule.program.steps.size(); ++s) {
      if (!std::holds_alternative<ipu_compiler::LoweredExchangeStep>(schedule.program.steps[s])) continue;
      tables.plan_addresses[s] = schedule.plan_addresses[next];
      tables.rows[s] = &schedule.rows[next];
      tables.sender_patches[s] = schedule.sender_patches[next];
      ++next;
    }
  }
  std::string compute() const {
    return error_text<RuntimeError>([&] { validate_template_compute_expansion(schedule.program, plan); });
  }
  std::string exchange() const {
    return error_text<RuntimeError>(
        [&] { validate_template_exchange_expansion(schedule.program, plan, tables); });
  }
  // std::get throws std::bad_variant_access when the step is not a compute call, so callers must
  // pass the index of a compute step.
  StaticTemplateStep::Compute& call(std::size_t step) {
    return std::get<StaticTemplateStep::Compute>(plan.steps[step].step);
  }
  StaticTemplateStep::Exchange& epoch() { return std::get<StaticTemplateStep::Exchange>(plan.steps[0].step); }
};

TEST(TemplateInstanceValues, ReadImmediatesRecordsAndSharedWords) {
  StaticTemplatePlan plan;
  plan.records = {{W::value(7), W::symbol("veltra_gelu")}};
  plan.shared_values = {W::value(0x123456)};
  // An immediate is returned as is; record(n) reads word n of the instance's record, and shared(n)
  // reads word n of shared_values.
  EXPECT_EQ(template_instance_value(plan, 0, V::immediate(5)), 5u);
  EXPECT_EQ(template_instance_value(plan, 0, V::record(0)), 7u);
  EXPECT_EQ(template_instance_value(plan, 0, V::shared(0)), 0x123456u);
  EXPECT_EQ(template_instance_word(plan, 0, V::record(1)), W::symbol("veltra_gelu"));
  // Reading a symbol word as a number throws, while template_instance_word returns the same word.
  EXPECT_EQ(error_text<RuntimeError>([&] { template_instance_value(plan, 0, V::record(1)); }),
            "static template address resolves to a symbol");
  EXPECT_EQ(error_text<RuntimeError>([&] { template_instance_word(plan, 1, V::record(0)); }),
            "static template value references a missing record slot");
  EXPECT_EQ(error_text<RuntimeError>([&] { template_instance_word(plan, 0, V::shared(1)); }),
            "static template value references a missing shared slot");
}

TEST(ValidateTemplateComputeExpansion, CatchesBrokenExpansions) {
  Planned planned;
  EXPECT_EQ(planned.compute(), "no error");
  EXPECT_EQ(planned.exchange(), "no error");

  Planned operand;
  operand.call(1).operands[1] = V::record(3);  // gemm input 0 read from the output column
  EXPECT_EQ(
      operand.compute(),
      "static template encoder_layer instance 0 compute call 0 does not match the lowered tile program");
  Planned presence;
  // With presence none the call is expanded in every instance, so layer 1 gets three calls against
  // the two it lowers to.
  presence.call(3).presence = V::none();  // layer 1 would run the add it skips
  EXPECT_EQ(presence.compute(),
            "static template encoder_layer instance 1 expands to 3 compute calls, expected 2");
  Planned abi;
  // Plan step 2 is reported as call 1 of instance 0, just as step 1 above is call 0, since plan
  // step 0 is the exchange.
  abi.call(2).abi = ipu_compiler::KernelAbi{false, 8, 8, 0, 0, 0, 0};
  EXPECT_EQ(
      abi.compute(),
      "static template encoder_layer instance 0 compute call 1 does not match the lowered tile program");

  Planned dynamic;
  // Appends one word to every record, so the kernel can be chosen per instance through the new
  // last slot.
  dynamic.plan.records[0].push_back(W::value(1));
  dynamic.plan.records[1].push_back(W::symbol("gelu"));
  dynamic.plan.records[2].push_back(W::symbol("veltra_gelu"));
  dynamic.call(2).kernel_value = V::record(static_cast<std::uint16_t>(dynamic.plan.records[0].size() - 1));
  // Instance 0's word is the number 1, which cannot name a kernel.
  EXPECT_EQ(dynamic.compute(), "static template dynamic kernel is not symbolic");
  dynamic.plan.records[0].back() = W::symbol("veltra_gelu");
  // Instance 0 now resolves, so the check reaches instance 1's symbol gelu, which lacks the
  // veltra_ prefix the accepted name carries.
  EXPECT_EQ(dynamic.compute(), "static template dynamic kernel has no runtime prefix");
  dynamic.plan.records[1].back() = W::symbol("veltra_gelu");
  EXPECT_EQ(dynamic.compute(), "no error");
}

TEST(ValidateTemplateExchangeExpansion, CatchesBrokenExchanges) {
  Planned words;
  words.epoch().word_patches.clear();  // word 1 differs between layers
  EXPECT_EQ(
      words.exchange(),
      "static template encoder_layer exchange 0 dynamic plan word 1 representation differs from the lowered "
      "tile program");
  Planned extra;
  // Word 2 gains a patch it does not need, and this extra patch is rejected just as a missing one
  // is.
  extra.epoch().word_patches.push_back({2, V::immediate(0x43A00000 & 0xFFFFF)});
  EXPECT_EQ(
      extra.exchange(),
      "static template encoder_layer exchange 0 dynamic plan word 2 representation differs from the lowered "
      "tile program");
  Planned control;
  control.epoch().barrier = V::immediate(0);
  EXPECT_EQ(
      control.exchange(),
      "static template encoder_layer instance 0 exchange 0 control does not match the lowered tile program");

  Planned offset;  // layer 2's patch no longer addresses word 0 of its plan
  offset.schedule.sender_patches[2]->address += 4;
  offset.tables.sender_patches[7]->address += 4;
  EXPECT_EQ(offset.exchange(),
            "static template encoder_layer instance 2 exchange 0 sender offset does not address the lowered "
            "plan word");
  Planned omitted;
  omitted.epoch().patch_value = V::none();
  EXPECT_EQ(omitted.exchange(), "static template encoder_layer instance 0 exchange 0 omits a sender patch");
  Planned value;
  value.epoch().patch_value = V::immediate(0x5000);
  EXPECT_EQ(value.exchange(),
            "static template encoder_layer instance 1 exchange 0 sender instruction does not match the "
            "lowered tile "
            "program");

  Planned counts;
  // Dropping plan step 0 removes an exchange, so the plan's exchange count no longer equals the
  // lowered program's.
  counts.plan.steps.erase(counts.plan.steps.begin());
  EXPECT_EQ(counts.exchange(),
            "static template encoder_layer exchange count differs from the lowered tile program");
  Planned rows;
  // Step 4 holds an exchange row set by the constructor; clearing it gives the no-row error.
  rows.tables.rows[4] = nullptr;
  EXPECT_EQ(rows.exchange(), "static template exchange has no normalized row");
}

// A one-instance plan with one kernel call of output `output` and input 0 `input`.
StaticTemplatePlan operand_plan(std::uint32_t output, std::uint32_t input, bool flag = false,
                                std::uint32_t input1 = 0x80000) {
  // Builds one instance {0, 1} whose record is output, input 0 and input 1, read through record
  // slots 0, 1 and 2 by a two-input gemm call.
  StaticTemplatePlan plan;
  plan.name = "encoder_layer";
  plan.instances = {{0, 1}};
  plan.records = {{W::value(output), W::value(input), W::value(input1)}};
  StaticTemplateStep::Compute call;
  call.kernel = "gemm";
  call.operands = {V::record(0), V::record(1), V::record(2)};
  call.input_count = 2;
  // The error texts show spans of 32, 16 and 8 bytes for Output, Input(0) and Input(1), matching
  // these ABI values: 0x87FF0 + 32 ends at 0x88010, and 0x60000 + 8 ends at 0x60008.
  call.abi = ipu_compiler::KernelAbi{flag, 32, 16, 8, 0, 0, 0};
  plan.steps.push_back({call});
  return plan;
}

std::string operand_error(const StaticTemplatePlan& plan) {
  return error_text<RuntimeError>([&] { validate_template_kernel_operands(plan); });
}

TEST(ValidateTemplateKernelOperands, InterleavedAndElementRules) {
  // Output 0x87FE0 plus 32 bytes ends exactly at 0x88000 and passes, while 0x87FF0 crosses that
  // boundary.
  EXPECT_EQ(operand_error(operand_plan(0x87FE0, 0x4C000)), "no error");
  EXPECT_EQ(operand_error(operand_plan(0x87FF0, 0x4C000)),
            "static template encoder_layer instance 0 step 0 kernel gemm resolves Output outside interleaved "
            "memory "
            "at 0x87ff0..0x88010");
  EXPECT_EQ(
      operand_error(operand_plan(0x80000, 0x4C000, true, 0x60000)),
      "static template encoder_layer instance 0 step 0 kernel gemm resolves Input(1) outside interleaved "
      "memory at 0x60000..0x60008");
  // 0x80000 and 0x80100 lie in element 13; 0x88000 begins element 14.
  EXPECT_EQ(
      operand_error(operand_plan(0x80000, 0x80100)),
      "static template encoder_layer instance 0 step 0 kernel gemm maps Output at 0x80000 and Input(0) at "
      "0x80100 to memory element 13");
  // Moving input 0 to 0x88000 puts it in element 14, apart from the output in element 13.
  EXPECT_EQ(operand_error(operand_plan(0x80000, 0x88000)), "no error");
  EXPECT_EQ(
      operand_error(operand_plan(0x80000, 0x1000)),
      "static template encoder_layer instance 0 step 0 kernel gemm resolves Input(0) outside tile SRAM at "
      "0x1000 for 16 bytes");
}

TEST(ValidateTemplateKernelOperands, SkipsAbsentCallsAndChecksKernels) {
  StaticTemplatePlan absent = operand_plan(0x1000, 0x1000);
  absent.records[0].push_back(W::value(0));
  // Slot 3 holds 0 for the only instance, so the call is absent and its 0x1000 addresses, rejected
  // elsewhere, go unchecked.
  std::get<StaticTemplateStep::Compute>(absent.steps[0].step).presence = V::record(3);
  EXPECT_EQ(operand_error(absent), "no error");
  StaticTemplatePlan dynamic = operand_plan(0x80000, 0x88000);
  dynamic.records[0].push_back(W::value(5));
  // Slot 3 holds the number 5, not a symbol.
  std::get<StaticTemplateStep::Compute>(dynamic.steps[0].step).kernel_value = V::record(3);
  EXPECT_EQ(operand_error(dynamic),
            "static template encoder_layer instance 0 step 0 has a nonsymbolic dynamic kernel");
  StaticTemplatePlan zero = operand_plan(0x80000, 0x88000);
  std::get<StaticTemplateStep::Compute>(zero.steps[0].step).abi->output_access = 0;
  // A zero output access is reported as CompileError, not as the RuntimeError of the other checks.
  EXPECT_THROW(validate_template_kernel_operands(zero), ipu_compiler::CompileError);
}

}  // namespace
}  // namespace ipu_runtime::static_codegen
