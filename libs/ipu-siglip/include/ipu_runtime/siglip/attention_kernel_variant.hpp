// Attention kernel variants: each flash-attention block of the graph is
// planned with its own query and key block sizes, and its codelets are built
// with those sizes as compile-time definitions. Right after an attention block
// is appended, its kernels get the plan's size signature as a name suffix;
// once the graph is complete, plans whose sizes one codelet build can serve
// are merged and their kernels renamed to the merged signature. The run
// program builds one set of flash-attention codelets per merged variant.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/phase.hpp"
#include "ipu_compiler/core/schedule.hpp"

namespace ipu_runtime::siglip {

// The block sizes of one plan, or of a group of plans.
struct AttentionKernelVariant {
  std::uint16_t small_query_rows = 0;
  std::uint16_t large_query_rows = 0;
  std::uint16_t small_key_rows = 0;
  std::uint16_t large_key_rows = 0;

  // "q{small query}_{large query}_k{small key}_{large key}", e.g. q25_64_k128_128.
  std::string suffix() const;

  friend auto operator<=>(const AttentionKernelVariant&, const AttentionKernelVariant&) = default;
};

// The smallest and largest query row count over the plan's tasks and key row
// count over its key/value blocks; nothing for a plan without tasks or
// key/value blocks (the planner never makes one).
std::optional<AttentionKernelVariant> attention_kernel_variant(
    const ipu_compiler::attention::FlashAttentionPlan& plan);

// One INFO event "planned SigLIP attention blocking" (target
// ipu_runtime::siglip) with the stage, the plan's blocking settings and its
// task and key/value block counts.
void log_attention_blocking(std::string_view stage, const ipu_compiler::attention::FlashAttentionPlan& plan);

// Whether a kernel name is one of the size-dependent attention kernels:
// "attention_qk_*", "attention_pv_*", "attention_softmax_*",
// "attention_merge_*" or exactly "attention_f32_to_f16".
bool is_sized_attention_kernel(std::string_view kernel);

// Appends "_" and the plan's suffix to the name of every size-dependent
// attention kernel in the compute phases from `first_phase` to the end.
// Shared commands and keys are copied before they change, so other holders
// (a copy of the schedule) keep the old names.
void specialize_attention_phases(std::vector<ipu_compiler::Phase>& phases, std::size_t first_phase,
                                 const ipu_compiler::attention::FlashAttentionPlan& plan);

// Groups the variants (in order) so that no group holds more than two query
// and two key sizes, renames every specialised attention kernel of the
// schedule to its group's merged variant (with its size words reclassed
// against the merged sizes), and returns the merged variants in group order.
std::vector<AttentionKernelVariant> consolidate_attention_kernel_variants(
    ipu_compiler::Schedule& schedule, std::span<const AttentionKernelVariant> variants);

// The same over the plans of the graph, in the order they were collected.
std::vector<AttentionKernelVariant> consolidate_attention_kernel_variants(
    ipu_compiler::Schedule& schedule, std::span<const ipu_compiler::attention::FlashAttentionPlan> plans);

// The grouping step alone: each group an ordered list of distinct variants.
std::vector<std::vector<AttentionKernelVariant>> group_attention_kernel_variants(
    std::span<const AttentionKernelVariant> variants);

// The merged variant of a non-empty group: smallest small and largest large
// size of each kind.
AttentionKernelVariant merged_attention_kernel_variant(std::span<const AttentionKernelVariant> group);

// The name a specialised kernel `base` (its name without the member's
// suffix) of member `member` gets in a group merged to `merged`.
std::string rename_attention_kernel(std::string_view base, const AttentionKernelVariant& member,
                                    const AttentionKernelVariant& merged);

}  // namespace ipu_runtime::siglip
