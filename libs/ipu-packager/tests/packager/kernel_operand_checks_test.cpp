// The per-operand checks of the final kernel calls: each way an operand can
// be misplaced is reported with its kernel, phase, tile, role and tensor, and
// a layout that keeps every rule passes.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipu_compiler/core/kernel_command.hpp"
#include "packager/packaging_attempt_operand_checks.hpp"
#include "packager_fixture.hpp"

namespace ipu_runtime {
namespace {

using packager_test::error_text;

// One kernel call: tensors 11 and 12 in, 13 out, on phase 3.
struct Call {
  std::vector<std::uint32_t> inputs = {0x88000, 0x90000};
  std::uint32_t output = 0x80000;
  bool abi = true;
  bool input_one_class = false;
};

ipu_compiler::KernelAbi test_abi(bool input_one_class) {
  return {.input_one_class = input_one_class,
          .output_access = 0x100,
          .input0_access = 0x80,
          .input1_access = 0x40,
          .input0_extra = 16};
}

ipu_compiler::LoweredComputeCommand lowered(const Call& call, std::uint16_t tile) {
  ipu_compiler::SpecializationKey key{.kernel = "gemm_k"};
  if (call.abi) key.abi = test_abi(call.input_one_class);
  ipu_compiler::KernelCommand command{.key = ipu_compiler::make_specialization_key(std::move(key)),
                                      .output = ipu_compiler::TensorId{13},
                                      .tile = tile};
  for (std::size_t j = 0; j < call.inputs.size(); ++j) command.inputs.push_back(ipu_compiler::TensorId{11 + j});
  ipu_compiler::LoweredComputeCommand step;
  step.input_addresses.assign(call.inputs.begin(), call.inputs.end());
  step.command = ipu_compiler::make_kernel_command(std::move(command));
  step.phase = 3;
  step.output_address = call.output;
  return step;
}

// Two tiles (logical 4 and 5); the call under test runs on logical tile 5,
// after an idle step and a call without an ABI that works in place.
std::string check(const Call& call, AddressRanges code = {{0x58000, 0x5c000}}) {
  std::vector<ipu_compiler::LoweredTileProgram> programs(2);
  programs[0].tile = 4;
  programs[1].tile = 5;
  programs[1].steps.emplace_back(ipu_compiler::LoweredIdleStep{.operation = 1, .phase = 1});
  programs[1].steps.emplace_back(lowered({.inputs = {0x60000}, .output = 0x60000, .abi = false}, 5));
  programs[1].steps.emplace_back(lowered(call, 5));
  const std::vector<AddressRanges> executable = {{}, std::move(code)};
  return error_text<RuntimeError>([&] { check_kernel_operands(programs, executable); });
}

struct Case {
  const char* name;
  Call call;
  std::string expected;
};

TEST(KernelOperandChecks, ReportsTheFirstMisplacedOperand) {
  const std::string head = "kernel gemm_k phase 3 tile 5 ";
  const std::vector<Case> cases = {
      {"kept", {}, "no error"},
      {"interleaved input one kept", {.inputs = {0x88000, 0x80400}, .output = 0x80000, .input_one_class = true},
       "no error"},
      {"adjacent elements", {.inputs = {0x7ff70, 0x90000}, .output = 0x80000}, "no error"},
      {"input in code", {.inputs = {0x58100, 0x90000}},
       head + "resolves input tensor 11 to 0x58100 in executable element 0x58000..0x5c000"},
      {"extra bytes reach code", {.inputs = {0x57f80, 0x90000}},
       head + "resolves input tensor 11 to 0x57f80 in executable element 0x58000..0x5c000"},
      {"output and input 0 share", {.inputs = {0x87f00, 0x90000}, .output = 0x80000},
       head + "maps input tensor 11 at 0x87f00 and output tensor 13 at 0x80000 to effective memory element 13 "
              "(0x80000..0x88000)"},
      {"input 1 outside SRAM", {.inputs = {0x88000, 0xe7fe0}},
       head + "resolves input tensor 12 outside tile SRAM at 0xe7fe0 for 64 bytes"},
      {"output below SRAM", {.output = 0x4b000},
       head + "resolves output tensor 13 outside tile SRAM at 0x4b000 for 256 bytes"},
      {"output not interleaved", {.inputs = {0x88000, 0x90000}, .output = 0xa0000},
       head + "resolves output tensor 13 outside required interleaved memory at 0xa0000 for 256 bytes"},
      {"output runs past interleaved", {.inputs = {0x90000, 0x98000}, .output = 0x87f80},
       head + "resolves output tensor 13 outside required interleaved memory at 0x87f80 for 256 bytes"},
      {"flagged input 1 not interleaved", {.input_one_class = true},
       head + "resolves input tensor 12 outside required interleaved memory at 0x90000 for 64 bytes"},
      {"missing input 1", {.inputs = {0x88000}}, "kernel gemm_k memory ABI refers to missing input 1"},
      {"call without ABI in code", {.inputs = {0x59000}, .output = 0x59000, .abi = false},
       head + "resolves input tensor 11 to 0x59000 in executable element 0x58000..0x5c000"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.call), c.expected) << c.name;
}

TEST(KernelOperandChecks, ChecksInputsInOrderBeforeTheOutput) {
  // Input 1 outside SRAM and the output in code: the input comes first.
  EXPECT_EQ(check({.inputs = {0x58000 - 0x100, 0xe8000}, .output = 0x59000}),
            "kernel gemm_k phase 3 tile 5 resolves input tensor 12 outside tile SRAM at 0xe8000 for 64 bytes");
  // Output and input 0 in one element that holds no code.
  EXPECT_EQ(check({.inputs = {0x59000, 0x90000}, .output = 0x59000}, {{0x5c000, 0x60000}}),
            "kernel gemm_k phase 3 tile 5 maps input tensor 11 at 0x59000 and output tensor 13 at 0x59000 to "
            "effective memory element 3 (0x58000..0x5c000)");
  // An output that shares input 0's element and runs on into code is
  // reported for the code.
  EXPECT_EQ(check({.inputs = {0x59000, 0x90000}, .output = 0x5bf80}, {{0x5c000, 0x60000}}),
            "kernel gemm_k phase 3 tile 5 resolves output tensor 13 to 0x5bf80 in executable element "
            "0x5c000..0x60000");
}

TEST(KernelOperandChecks, CodeRangesCoverWholeElementsOfEveryTile) {
  // A code range that only grazes the top of element 0x7c000..0x80000 and a
  // second range in 32 KiB elements.
  EXPECT_EQ(check({.inputs = {0x7ff00, 0x90000}}, {{0x58000, 0x5c000}, {0x7fff0, 0x7fff8}}),
            "kernel gemm_k phase 3 tile 5 resolves input tensor 11 to 0x7ff00 in executable element "
            "0x7c000..0x80000");
  EXPECT_EQ(check({.inputs = {0x88000, 0x97000}}, {{0x90000, 0x90010}}),
            "kernel gemm_k phase 3 tile 5 resolves input tensor 12 to 0x97000 in executable element "
            "0x90000..0x98000");
  // No code on any tile, and a tile list shorter than the programs.
  EXPECT_EQ(check({.inputs = {0x58000, 0x90000}}, {}), "no error");
  std::vector<ipu_compiler::LoweredTileProgram> programs(1);
  programs[0].steps.emplace_back(lowered({.inputs = {0x58000, 0x90000}}, 0));
  EXPECT_EQ(error_text<RuntimeError>([&] { check_kernel_operands(programs, {}); }), "no error");
}

}  // namespace
}  // namespace ipu_runtime
