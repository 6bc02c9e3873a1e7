/*
 * Tests the host tensor set and the helpers that fill it with GEMM weights. Each push appends a
 * binding and its bytes only when the binding's slice lengths add up to the data size, so a
 * refused push leaves both lists as they were. push_gemm_weight serialises a planned GEMM's
 * right-hand blocks as FP16 or as block-scaled FP8. For FP8 it writes each block's scale into the
 * schedule's expansion or GEMM commands, found from a given phase on; the tests read those
 * arguments back through first_arguments. SiglipLinearPrecision derives a data type word and its
 * scales from weight values.
 */
#include "ipu_runtime/siglip/host_tensor_set.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/gemm/blocked_gemm.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/siglip/linear_precision.hpp"
#include "test_support/error_text.hpp"

namespace ipu_runtime::siglip {
namespace {

using blocked_data::HostBytes;
using ipu_compiler::GemmDataType;
using ipu_package::Binding;
using ipu_package::HostSlice;

// Slices are laid back to back from host offset 0, all on physical tile 0 at 0x90000. The pushes
// here accept the {1, 1} shape whatever the lengths, so only the sum of slice lengths matters.
Binding binding_of(std::string name, std::vector<std::uint64_t> lengths) {
  Binding binding{std::move(name), "f16", {1, 1}, {}};
  std::uint64_t offset = 0;
  for (const auto length : lengths) {
    binding.slices.push_back({offset, length, 0, 0x90000});
    offset += length;
  }
  return binding;
}

TEST(HostTensorSet, PushesAppendBindingsAndBytesInOrder) {
  HostTensorSet set;
  set.push_input(binding_of("a", {2, 1}), {1, 2, 3});
  set.push_input(binding_of("b", {1}), {4});
  // A binding with no slices matches zero bytes, so an empty weight is accepted.
  push_host_tensor(set.weights, set.weight_bytes, binding_of("w", {}), {});
  EXPECT_EQ(set.input_bytes, (HostBytes{1, 2, 3, 4}));
  ASSERT_EQ(set.inputs.size(), 2u);
  EXPECT_EQ(set.inputs[1].name, "b");
  EXPECT_EQ(set.weights.size(), 1u);
  EXPECT_TRUE(set.weight_bytes.empty());
}

TEST(HostTensorSet, SizeMismatchLeavesTheSetUnchanged) {
  HostTensorSet set;
  set.push_input(binding_of("a", {3}), {1, 2, 3});
  const HostTensorSet before = set;
  EXPECT_EQ(test_support::error_text<RuntimeError>([&] {
              // Slices of 4 and 6 bytes sum to 10, against 12 data bytes.
              set.push_input(binding_of("probe", {4, 6}), HostBytes(12, 0));
            }),
            "host tensor probe has 10 binding bytes but 12 data bytes");
  // The failed push appended neither its binding nor any of its bytes.
  EXPECT_EQ(set.inputs, before.inputs);
  EXPECT_EQ(set.input_bytes, before.input_bytes);
}

TEST(SiglipLinearPrecision, DataTypeWords) {
  const std::vector<float> weights{0.5f, -480.0f, 3.0f};
  const std::vector<float> zeros(4, 0.0f);
  // Plain FP16 carries no scales, so its word is 0. The expanded FP8 word keeps 0x01 in its low
  // byte and the weight scale in the byte above.
  EXPECT_EQ(SiglipLinearPrecision::f16().gemm_data_type(weights).value(), 0u);
  // 480 / 240 needs 2^1.
  EXPECT_EQ(SiglipLinearPrecision::f143_expanded().gemm_data_type(weights).value(), 0x0101u);
  // For the native FP8 word the low byte is 0x02, and bits 8 to 15 hold the activation scale as a
  // two's-complement byte (-3 is 0xFD). The bits above hold the weight scale, which drops to 0 for
  // all-zero weights.
  const auto native = SiglipLinearPrecision::f143_native(-3).gemm_data_type(weights);
  EXPECT_EQ(native.value(), 0x01FD02u);
  EXPECT_EQ((native.value() >> 8) & 0xFF, 0xFDu);
  EXPECT_EQ(SiglipLinearPrecision::f143_native(-3).gemm_data_type(zeros).value(), 0x00FD02u);
  // The overload over several spans takes one weight scale from the largest magnitude across all
  // of them, here the key's 1000.
  const std::vector<float> query{1.0f}, key{-1000.0f}, value{2.0f};
  const std::vector<std::span<const float>> qkv{query, key, value};
  EXPECT_EQ(SiglipLinearPrecision::f143_native(0).gemm_data_type(qkv).weight_scale,
            3);  // 1000 / 240 needs 2^3
  // debug() names the precision, adding the activation scale for the native form.
  EXPECT_EQ(SiglipLinearPrecision::f16().debug(), "F16");
  EXPECT_EQ(SiglipLinearPrecision::f143_expanded().debug(), "F143Expanded");
  EXPECT_EQ(SiglipLinearPrecision::f143_native(-3).debug(), "F143Native { activation_scale: -3 }");
}

TEST(RowShardBinding, OneSlicePerShard) {
  std::vector<ipu_compiler::rowwise::RowShardPlacement> shards{{.tile = 1,
                                                                .row_start = 0,
                                                                .rows = 8,
                                                                .columns = 32,
                                                                .tensor = ipu_compiler::TensorId{4},
                                                                .address = 0x90000},
                                                               {.tile = 3,
                                                                .row_start = 8,
                                                                .rows = 5,
                                                                .columns = 32,
                                                                .tensor = ipu_compiler::TensorId{5},
                                                                .address = 0xA0000}};
  // Shard 0 takes 8 rows x 32 columns x 2 bytes = 512 bytes, and shard 1 takes 5 x 64 = 320 bytes
  // at host offset 512. The slices carry physical tiles 2 and 66 for logical tiles 1 and 3.
  const auto binding = row_shard_binding("post_layernorm.affine", 13, 32, shards);
  EXPECT_EQ(binding.element_type, "f16");
  EXPECT_EQ(binding.shape, (std::vector<std::uint32_t>{13, 32}));
  EXPECT_EQ(binding.slices, (std::vector<HostSlice>{{0, 512, 2, 0x90000}, {512, 320, 66, 0xA0000}}));
}

// A small planned GEMM: 24 x 64 by 64 x 32 on two tiles, two weight blocks
// of 32 x 32 (inner block 32), each read by two row blocks.
ipu_compiler::BlockedGemmPlan plan_of(GemmDataType type) {
  return ipu_compiler::plan_blocked_gemm({.rows = 24,
                                          .inner_dimension = 64,
                                          .columns = 32,
                                          .block_dimension = 32,
                                          .inner_block_dimension = 32,
                                          .row_block_dimension = 12,
                                          .tile_count = 2,
                                          .data_base = 0x88000,
                                          .data_limit = 0xE7BB0,
                                          .data_type = type});
}

// Weight [N = 32, K = 64] row-major; element (r, c) of B is W[c K + r].
float weight(std::uint16_t r, std::uint16_t c) {
  // Inner rows 0 to 31 give values from -3 to 3, while rows 32 to 63 reach (63 + 31) x 8 = 752. So
  // the two 32-row weight blocks get very different block scales.
  return r < 32 ? static_cast<float>(c % 7) - 3.0f : static_cast<float>(r + c) * 8.0f;
}

// The distinct values of one argument over the commands of a kernel family.
std::set<std::uint32_t> first_arguments(const ipu_compiler::Schedule& schedule, std::string_view kernel,
                                        std::size_t argument) {
  // Only compute phases carry commands. A kernel family is matched by name prefix, and at() throws
  // if a matching command has fewer arguments than asked for.
  std::set<std::uint32_t> out;
  for (const auto& phase : schedule.phases) {
    if (!phase.is_compute()) continue;
    for (const auto& command : phase.compute().commands) {
      if (command->key->kernel.starts_with(kernel)) out.insert(command->arguments.at(argument));
    }
  }
  return out;
}

TEST(PushGemmWeight, F16WeightsInOrder4) {
  auto plan = plan_of(GemmDataType::F16);
  HostTensorSet set;
  push_gemm_weight(plan.schedule, set, "encoder_layer_00.mlp_up.weight", 64, 32, plan.right_blocks,
                   GemmDataTypeWord{}, 0, weight);
  // The bytes must match blocked_matrix_f16 with order 4 exactly, and the binding must match the
  // one block_binding_typed builds for f16.
  EXPECT_EQ(set.weight_bytes, blocked_data::blocked_matrix_f16(plan.right_blocks, 4, weight));
  ASSERT_EQ(set.weights.size(), 1u);
  EXPECT_EQ(set.weights[0], blocked_data::block_binding_typed("encoder_layer_00.mlp_up.weight", 64, 32,
                                                              plan.right_blocks, "f16", 2));
}

TEST(PushGemmWeight, ExpandedFp8PatchesTheBlockScalesFirst) {
  auto plan = plan_of(GemmDataType::F16F8Weights);
  HostTensorSet set;
  const GemmDataTypeWord word{GemmDataType::F16F8Weights, 0, 0};
  push_gemm_weight(plan.schedule, set, "w", 64, 32, plan.right_blocks, word, 0, weight);
  const auto scales = blocked_data::f143_block_scales(plan.right_blocks, weight);
  EXPECT_EQ(scales, (std::vector<std::int8_t>{-6, 2}));  // amax 3 and 752
  EXPECT_EQ(set.weight_bytes,
            blocked_data::blocked_matrix_f8_f143_by_block(plan.right_blocks, 4, scales, weight));
  EXPECT_EQ(set.weights[0].element_type, "f8-f143-block-scaled");
  // Argument 1 of each expansion command is its block's scale as a byte: -6 appears as 0xFA, and 2
  // as 2.
  EXPECT_EQ(first_arguments(plan.schedule, "expand_f8_f143_to_f16", 1), (std::set<std::uint32_t>{0xFA, 2}));
}

TEST(PushGemmWeight, NativeFp8UsesOrder5AndTheProductScale) {
  auto plan = plan_of(GemmDataType::F8F143);
  HostTensorSet set;
  const GemmDataTypeWord word{GemmDataType::F8F143, -2, 0};
  // Native FP8 adds the word's activation scale of -2 to each block scale, giving -8 and 0; -8 in
  // six bits is 64 - 8 = 56 = 0x38.
  push_gemm_weight(plan.schedule, set, "w", 64, 32, plan.right_blocks, word, 0, weight);
  const auto scales = blocked_data::f143_block_scales(plan.right_blocks, weight);
  // Order 5 is used here, against order 4 for the expanded form, with the same block scales.
  EXPECT_EQ(set.weight_bytes,
            blocked_data::blocked_matrix_f8_f143_by_block(plan.right_blocks, 5, scales, weight));
  // Product scales -2 - 6 and -2 + 2, in six bits.
  EXPECT_EQ(first_arguments(plan.schedule, "gemm_f8_", 0), (std::set<std::uint32_t>{0x38, 0}));
}

TEST(PushGemmWeight, AllZeroWeightsGetScaleZero) {
  auto plan = plan_of(GemmDataType::F16F8Weights);
  const auto zero = [](std::uint16_t, std::uint16_t) { return 0.0f; };
  const std::vector<float> zeros(64 * 32, 0.0f);
  // All-zero weights give weight scale 0, so the expanded word is just its low byte 0x01.
  EXPECT_EQ(SiglipLinearPrecision::f143_expanded().gemm_data_type(zeros).value(), 1u);
  HostTensorSet set;
  push_gemm_weight(plan.schedule, set, "w", 64, 32, plan.right_blocks,
                   GemmDataTypeWord{GemmDataType::F16F8Weights, 0, 0}, 0, zero);
  // Each FP8 element takes one byte: 64 x 32 zero bytes.
  EXPECT_EQ(set.weight_bytes, HostBytes(64 * 32, 0));
  // Every expansion command receives scale 0.
  EXPECT_EQ(first_arguments(plan.schedule, "expand_f8_f143_to_f16", 1), std::set<std::uint32_t>{0});
}

TEST(PushGemmWeight, RefusalsPushNothing) {
  auto plan = plan_of(GemmDataType::F16F8Weights);
  HostTensorSet set;
  // F32 is refused before anything is serialised.
  EXPECT_EQ(test_support::error_text<RuntimeError>([&] {
              push_gemm_weight(plan.schedule, set, "w", 64, 32, plan.right_blocks,
                               GemmDataTypeWord{GemmDataType::F32, 0, 0}, 0, weight);
            }),
            "SigLIP weight serialization does not support this GEMM data type");
  // Scale patching finds no expansion command past the GEMM's phases.
  EXPECT_THROW(push_gemm_weight(plan.schedule, set, "w", 64, 32, plan.right_blocks,
                                GemmDataTypeWord{GemmDataType::F16F8Weights, 0, 0},
                                plan.schedule.phases.size(), weight),
               ipu_compiler::CompileError);
  // A block of 256 x 256 elements counts 0 in 16 bits and serialises to no
  // bytes, which its 131072-byte binding slice does not match.
  ipu_compiler::BlockPlacement big{.tile = 0, .rows = 256, .columns = 256};
  // An empty schedule is enough to reach the size check for the oversized block.
  ipu_compiler::Schedule empty;
  EXPECT_EQ(test_support::error_text<RuntimeError>([&] {
              push_gemm_weight(empty, set, "big", 256, 256, std::span(&big, 1), GemmDataTypeWord{}, 0,
                               weight);
            }),
            "host tensor big has 131072 binding bytes but 0 data bytes");
  // None of the three refusals left a binding or a byte behind.
  EXPECT_TRUE(set.weights.empty());
  EXPECT_TRUE(set.weight_bytes.empty());
}

}  // namespace
}  // namespace ipu_runtime::siglip
