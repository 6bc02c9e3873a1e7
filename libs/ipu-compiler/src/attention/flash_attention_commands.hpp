// The codelet calls of a flash attention task: per key block the scores
// (Q K^T), the block softmax, the weighted values (P V) and the FP32 merge
// into the accumulator; once at the end the FP32-to-FP16 conversion.
#pragma once

#include <memory>
#include <string_view>

#include "attention/flash_attention_layout.hpp"
#include "ipu_compiler/core/schedule.hpp"

namespace ipu_compiler::attention::detail {

using SharedCommand = KernelCommandPtr;

// The merge stage of key block j of n: "single", "initial", "middle", "final".
std::string_view merge_stage(std::uint32_t block, std::uint32_t blocks);

SharedCommand scores_command(const AttentionLayout& layout, const AttentionTaskPlacement& task,
                             const AttentionKeyValuePlacement& block);
SharedCommand softmax_command(const AttentionLayout& layout, const AttentionTaskPlacement& task,
                              const AttentionKeyValuePlacement& block);
SharedCommand weighted_values_command(const AttentionLayout& layout, const AttentionTaskPlacement& task,
                                      const AttentionKeyValuePlacement& block);
SharedCommand merge_command(const AttentionLayout& layout, const AttentionTaskPlacement& task,
                            const AttentionKeyValuePlacement& block, std::string_view stage);
SharedCommand final_command(const AttentionLayout& layout, const AttentionTaskPlacement& task);

}  // namespace ipu_compiler::attention::detail
