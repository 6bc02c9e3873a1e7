/*
 * Names attention kernels by a flash attention plan's row sizes. A variant holds the smallest and
 * largest query-task rows and key-block rows, and its suffix "q{small}_{large}_k{small}_{large}"
 * is appended to the sized kernels of the phases appended for that plan. Consolidation groups
 * variants so each group's query sizes, and likewise its key sizes, take at most two values, and
 * merges each group to its minimums and maximums. It then renames suffixed kernels across the
 * whole schedule to the merged variant, re-deriving each small/large word in a name from the
 * merged sizes.
 */
#include "ipu_runtime/siglip/attention_kernel_variant.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ranges>
#include <utility>

#include "ipu_common/fatal.hpp"
#include "ipu_common/log.hpp"

namespace ipu_runtime::siglip {
namespace {

using ipu_compiler::KernelCommand;
using ipu_compiler::KernelCommandPtr;
using ipu_compiler::Phase;
using ipu_compiler::SpecializationKey;
using ipu_compiler::attention::FlashAttentionPlan;

constexpr std::string_view kTarget = "ipu_runtime::siglip";

// Sets the kernel name of a command, copying the command and its key first.
void rename_command(KernelCommandPtr& command, std::string name) {
  ipu_compiler::with_edit(command, [&](KernelCommand& edited) {
    ipu_compiler::with_edit(edited.key, [&](SpecializationKey& key) { key.kernel = std::move(name); });
  });
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // replaced again and the loop ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Whether the query sizes of `v` and of every member, taken together, and
// likewise the key sizes, have at most two distinct values each.
bool fits_group(const std::vector<AttentionKernelVariant>& group, const AttentionKernelVariant& v) {
  // Group {q12_16_k64_64} and v q12_12_k64_128 give query sizes {12, 16} and key sizes {64, 128},
  // two each, so v fits; query rows of 8 would make three and start a new group.
  std::vector<std::uint16_t> query{v.small_query_rows, v.large_query_rows};
  std::vector<std::uint16_t> key{v.small_key_rows, v.large_key_rows};
  for (const auto& m : group) {
    query.insert(query.end(), {m.small_query_rows, m.large_query_rows});
    key.insert(key.end(), {m.small_key_rows, m.large_key_rows});
  }
  const auto distinct = [](std::vector<std::uint16_t> sizes) {
    std::ranges::sort(sizes);
    return static_cast<std::size_t>(std::ranges::distance(sizes.begin(), std::ranges::unique(sizes).begin()));
  };
  return distinct(std::move(query)) <= 2 && distinct(std::move(key)) <= 2;
}

AttentionKernelVariant variant_or_stop(const FlashAttentionPlan& plan) {
  const auto variant = attention_kernel_variant(plan);
  if (!variant) ipu_common::fatal("attention plan has no tasks or no key/value blocks");
  return *variant;
}

// One member's suffix (with leading underscore) to look for at the end of kernel names, with the
// group's merged variant it maps to.
struct Renaming {
  std::string suffix;  // "_" + the member's suffix
  AttentionKernelVariant member;
  AttentionKernelVariant merged;
};

}  // namespace

std::string AttentionKernelVariant::suffix() const {
  return fmt::format("q{}_{}_k{}_{}", small_query_rows, large_query_rows, small_key_rows, large_key_rows);
}

std::optional<AttentionKernelVariant> attention_kernel_variant(const FlashAttentionPlan& plan) {
  // No tasks or no key/value blocks gives no variant, which the internal callers turn into a fatal
  // stop.
  if (plan.tasks.empty() || plan.key_value_blocks.empty()) return std::nullopt;
  const auto [small_query, large_query] = std::ranges::minmax(
      plan.tasks | std::views::transform([](const auto& task) { return task.query_rows; }));
  const auto [small_key, large_key] = std::ranges::minmax(
      plan.key_value_blocks | std::views::transform([](const auto& block) { return block.key_rows; }));
  return AttentionKernelVariant{small_query, large_query, small_key, large_key};
}

void log_attention_blocking(std::string_view stage, const FlashAttentionPlan& plan) {
  ipu_common::log::info(kTarget, "planned SigLIP attention blocking",
                        {{"stage", stage},
                         {"query_block_rows", plan.query_block_rows},
                         {"key_block_rows", plan.key_block_rows},
                         {"key_block_columns", plan.key_block_columns},
                         {"tasks", plan.tasks.size()},
                         {"key_value_blocks", plan.key_value_blocks.size()}});
}

bool is_sized_attention_kernel(std::string_view kernel) {
  constexpr std::array<std::string_view, 4> prefixes{"attention_qk_", "attention_pv_", "attention_softmax_",
                                                     "attention_merge_"};
  return kernel == "attention_f32_to_f16" ||
         std::ranges::any_of(prefixes, [&](std::string_view p) { return kernel.starts_with(p); });
}

void specialize_attention_phases(std::vector<Phase>& phases, std::size_t first_phase,
                                 const FlashAttentionPlan& plan) {
  const std::string suffix = variant_or_stop(plan).suffix();
  // Only phases from first_phase on, and only keyed commands naming a sized kernel, are renamed; a
  // kernel K becomes "K_q12_16_k64_64" for tasks of 12 and 16 rows and key blocks of 64.
  for (std::size_t index = first_phase; index < phases.size(); ++index) {
    auto* compute = phases[index].if_compute();
    if (compute == nullptr) continue;
    for (auto& command : compute->commands) {
      if (!command->key || !is_sized_attention_kernel(command->key->kernel)) continue;
      rename_command(command, fmt::format("{}_{}", command->key->kernel, suffix));
    }
  }
}

std::vector<std::vector<AttentionKernelVariant>> group_attention_kernel_variants(
    std::span<const AttentionKernelVariant> variants) {
  std::vector<std::vector<AttentionKernelVariant>> groups;
  // First fit in input order: a variant joins the first group it fits, else starts a new group,
  // and an equal variant already in that group is not added twice.
  for (const auto& v : variants) {
    const auto group = std::ranges::find_if(groups, [&](const auto& g) { return fits_group(g, v); });
    if (group == groups.end()) {
      groups.push_back({v});
    } else if (std::ranges::find(*group, v) == group->end()) {
      group->push_back(v);
    }
  }
  return groups;
}

AttentionKernelVariant merged_attention_kernel_variant(std::span<const AttentionKernelVariant> group) {
  AttentionKernelVariant merged = group.front();
  for (const auto& m : group) {
    // A group holds at most two query and two key sizes, so the minimum and maximum are exactly
    // those sizes.
    merged.small_query_rows = std::min(merged.small_query_rows, m.small_query_rows);
    merged.large_query_rows = std::max(merged.large_query_rows, m.large_query_rows);
    merged.small_key_rows = std::min(merged.small_key_rows, m.small_key_rows);
    merged.large_key_rows = std::max(merged.large_key_rows, m.large_key_rows);
  }
  return merged;
}

std::string rename_attention_kernel(std::string_view base, const AttentionKernelVariant& member,
                                    const AttentionKernelVariant& merged) {
  std::string name(base);
  // Words go to placeholders first so the second pass cannot turn a word it has just rewritten
  // into something else.
  replace_all(name, "small_query", "@QUERY_SMALL@");
  replace_all(name, "large_query", "@QUERY_LARGE@");
  replace_all(name, "small_key", "@KEY_SMALL@");
  replace_all(name, "large_key", "@KEY_LARGE@");
  replace_all(name, "small_rows", "@QUERY_SMALL_ROWS@");
  replace_all(name, "large_rows", "@QUERY_LARGE_ROWS@");
  // A size equal to the merged small size is "small", any other is "large": member q16_16 in
  // merged q12_16 turns both its query words into "large_query", and the name ends "_q12_16_k…".
  const auto query_class = [&](std::uint16_t rows) {
    return rows == merged.small_query_rows ? "small" : "large";
  };
  const auto key_class = [&](std::uint16_t rows) {
    return rows == merged.small_key_rows ? "small" : "large";
  };
  replace_all(name, "@QUERY_SMALL@", fmt::format("{}_query", query_class(member.small_query_rows)));
  replace_all(name, "@QUERY_LARGE@", fmt::format("{}_query", query_class(member.large_query_rows)));
  replace_all(name, "@KEY_SMALL@", fmt::format("{}_key", key_class(member.small_key_rows)));
  replace_all(name, "@KEY_LARGE@", fmt::format("{}_key", key_class(member.large_key_rows)));
  replace_all(name, "@QUERY_SMALL_ROWS@", fmt::format("{}_rows", query_class(member.small_query_rows)));
  replace_all(name, "@QUERY_LARGE_ROWS@", fmt::format("{}_rows", query_class(member.large_query_rows)));
  return fmt::format("{}_{}", name, merged.suffix());
}

std::vector<AttentionKernelVariant> consolidate_attention_kernel_variants(
    ipu_compiler::Schedule& schedule, std::span<const AttentionKernelVariant> variants) {
  std::vector<AttentionKernelVariant> result;
  std::vector<Renaming> table;
  // The table keeps group order, then member order; a lookup takes the first suffix that ends a
  // name.
  for (const auto& group : group_attention_kernel_variants(variants)) {
    const auto merged = merged_attention_kernel_variant(group);
    result.push_back(merged);
    for (const auto& member : group) table.push_back({"_" + member.suffix(), member, merged});
  }
  for (auto& phase : schedule.phases) {
    auto* compute = phase.if_compute();
    if (compute == nullptr) continue;
    for (auto& command : compute->commands) {
      if (!command->key) continue;
      const std::string_view name = command->key->kernel;
      // Every compute phase of the schedule is scanned; only "attention_" names ending in a
      // member's suffix are renamed, and others keep their names.
      if (name.size() <= 9 || !name.starts_with("attention_")) continue;
      const auto entry =
          std::ranges::find_if(table, [&](const Renaming& r) { return name.ends_with(r.suffix); });
      if (entry == table.end()) continue;
      // The base drops the underscore and the member suffix, then gets the merged suffix.
      const auto base = name.substr(0, name.size() - entry->suffix.size());
      rename_command(command, rename_attention_kernel(base, entry->member, entry->merged));
    }
  }
  // One merged variant per group, in group order.
  return result;
}

std::vector<AttentionKernelVariant> consolidate_attention_kernel_variants(
    ipu_compiler::Schedule& schedule, std::span<const FlashAttentionPlan> plans) {
  std::vector<AttentionKernelVariant> variants;
  variants.reserve(plans.size());
  // A plan without tasks or key/value blocks stops the program here.
  for (const auto& plan : plans) variants.push_back(variant_or_stop(plan));
  return consolidate_attention_kernel_variants(schedule, variants);
}

}  // namespace ipu_runtime::siglip
