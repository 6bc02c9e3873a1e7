/*
 * Rewrites the FP8 scale of given weight blocks in the commands of a phase range. For expanded
 * weights it sets the expansion kernel's scale argument; for native FP8 GEMMs it sets the combined
 * input and weight scale. Both entry points go through patch_scales, which validates the request,
 * makes each command in the range unshared and hands every command that reads a listed block to a
 * patcher. The two entry points differ only in matcher, patcher and error texts.
 */
#include "ipu_compiler/gemm/fp8_scales.hpp"

#include <fmt/format.h>

#include <map>
#include <optional>
#include <set>
#include <string>

#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler {
namespace {

// The texts of the two setters' shared errors.
struct ScaleMessages {
  const char* count_mismatch;
  const char* duplicate_block;
  const char* bad_range;
  const char* incomplete;
};

constexpr ScaleMessages kExpanded{"FP8 weight block and scale counts differ",
                                  "FP8 weight block tensors are not unique",
                                  "FP8 scale patch phase range is outside the schedule",
                                  "some FP8 weight blocks have no expansion command"};
constexpr ScaleMessages kNative{"native FP8 weight block and scale counts differ",
                                "native FP8 weight block tensors are not unique",
                                "native FP8 scale patch phase range is outside the schedule",
                                "some native FP8 weight blocks have no GEMM command"};

// Finds the weight block a command consumes, if any.
using Matcher = std::optional<TensorId> (*)(const KernelCommand&);
// Checks and rewrites a matching command's scale; throws before any change.
using Patcher = void (*)(KernelCommandPtr& command, std::int8_t input_scale, std::int8_t scale);

void patch_scales(Schedule& schedule, std::size_t first, std::size_t end,
                  std::span<const BlockPlacement> weight_blocks, std::span<const std::int8_t> scales,
                  std::int8_t input_scale, const ScaleMessages& messages, Matcher match, Patcher patch) {
  if (weight_blocks.size() != scales.size()) throw CompileError::graph(messages.count_mismatch);
  std::map<TensorId, std::int8_t> scale_of;
  for (std::size_t i = 0; i < weight_blocks.size(); ++i) {
    // Each weight block must appear once, so each tensor maps to exactly one scale.
    if (!scale_of.emplace(weight_blocks[i].tensor, scales[i]).second) {
      throw CompileError::graph(messages.duplicate_block);
    }
  }
  // An empty range is accepted, but it then fails the completeness check below unless no blocks
  // were given.
  if (end < first || end > schedule.phases.size()) throw CompileError::graph(messages.bad_range);

  std::set<TensorId> updated;
  for (std::size_t p = first; p < end; ++p) {
    auto* compute = schedule.phases[p].if_compute();
    if (compute == nullptr) continue;
    for (KernelCommandPtr& command : compute->commands) {
      // Every command of the range ends up owned by this schedule alone.
      if (command.use_count() > 1) command = make_kernel_command(*command);
      const std::optional<TensorId> weight = match(*command);
      if (!weight) continue;
      const auto found = scale_of.find(*weight);
      // A command that reads a weight block not on the list is left as it was, apart from being
      // unshared.
      if (found == scale_of.end()) continue;
      patch(command, input_scale, found->second);
      // A block counts once, however many commands in the range read it.
      updated.insert(*weight);
    }
  }
  // Every listed block must be read by at least one command in the range. By this point, the
  // matching commands have already been rewritten.
  if (updated.size() != scale_of.size()) throw CompileError::graph(messages.incomplete);
}

std::optional<TensorId> expansion_weight(const KernelCommand& command) {
  if (command.key->kernel != "expand_f8_f143_to_f16" || command.inputs.empty()) return {};
  // Expansion commands list the weight as both inputs, so the first input is the weight.
  return command.inputs[0];
}

void patch_expansion(KernelCommandPtr& command, std::int8_t, std::int8_t scale) {
  if (command->arguments.size() < 2) {
    throw CompileError::graph("FP8 expansion command has no scale argument");
  }
  with_edit(command, [&](KernelCommand& edited) {
    // The signed scale is stored as its byte value; -2 becomes 254.
    edited.arguments[1] = static_cast<std::uint8_t>(scale);
    // Metadata is present only on profiled commands, so only those get the scale entry.
    if (!edited.metadata.empty()) edited.metadata["f143_scale"] = fmt::to_string(int{scale});
  });
}

std::optional<TensorId> native_weight(const KernelCommand& command) {
  if (!command.key->kernel.starts_with("gemm_f8_") || command.inputs.size() < 2) return {};
  // Native GEMM commands take the left block first and the weight second.
  return command.inputs[1];
}

void patch_native(KernelCommandPtr& command, std::int8_t input_scale, std::int8_t scale) {
  const int sum = int{input_scale} + int{scale};
  // The sum must fit in signed 6 bits. A sum of -3 is stored as 0x3d, which is 61.
  if (sum < -32 || sum > 31) {
    fail_graph("native FP8 product scale {} is outside the hardware range", sum);
  }
  if (command->arguments.empty()) {
    throw CompileError::graph("native FP8 GEMM command has no scale argument");
  }
  with_edit(command, [&](KernelCommand& edited) {
    edited.arguments[0] = static_cast<std::uint32_t>(sum) & 0x3fu;
    if (!edited.metadata.empty()) {
      edited.metadata["f143_input_scale"] = fmt::to_string(int{input_scale});
      edited.metadata["f143_weight_scale"] = fmt::to_string(int{scale});
    }
  });
}

}  // namespace

void set_f8_weight_block_scales_in_phases(Schedule& schedule, std::size_t first, std::size_t end,
                                          std::span<const BlockPlacement> weight_blocks,
                                          std::span<const std::int8_t> scales) {
  // An input scale of 0 is passed here only to fill the shared signature; patch_expansion ignores
  // it.
  patch_scales(schedule, first, end, weight_blocks, scales, 0, kExpanded, expansion_weight, patch_expansion);
}

void set_native_f8_weight_block_scales_in_phases(Schedule& schedule, std::size_t first, std::size_t end,
                                                 std::int8_t input_scale,
                                                 std::span<const BlockPlacement> weight_blocks,
                                                 std::span<const std::int8_t> scales) {
  patch_scales(schedule, first, end, weight_blocks, scales, input_scale, kNative, native_weight,
               patch_native);
}

}  // namespace ipu_compiler
