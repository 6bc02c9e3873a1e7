// The row-sharded flash attention appender: shard checks, planning with tile
// balancing (retried with fewer query blocks when the search chose them),
// renumbering, the three pack phases, the source lifetimes, relocation and
// the splice into the parent.
#include "ipu_compiler/attention/row_sharded_attention.hpp"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <array>
#include <vector>

#include "attention/limits.hpp"
#include "ipu_compiler/attention/attention_pack.hpp"
#include "ipu_compiler/attention/attention_tile_balance.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/lifetime/schedule_composition.hpp"

namespace ipu_compiler::attention {
namespace {

using rowwise::RowShardPlacement;

std::uint64_t rows_of(std::span<const RowShardPlacement> shards) {
  std::uint64_t total = 0;
  for (const RowShardPlacement& shard : shards) total += shard.rows;
  return total;
}

void check_shards(std::span<const RowShardPlacement> query, std::span<const RowShardPlacement> key,
                  std::span<const RowShardPlacement> value, const FlashAttentionConfig& config,
                  std::uint64_t query_rows) {
  if (query.empty() || key.empty() || key.size() != value.size()) {
    fail_graph("row-sharded FlashAttention composition requires matching non-empty Q/K/V shards");
  }
  const bool query_ok = rows_of(query) == std::uint64_t{config.batch} * query_rows &&
                        rows_of(key) == std::uint64_t{config.batch} * config.sequence_length &&
                        std::all_of(query.begin(), query.end(), [&](const RowShardPlacement& s) {
                          return s.columns == config.hidden_size;
                        });
  if (!query_ok) fail_graph("row-sharded query layout does not match the attention configuration");
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i].row_start != value[i].row_start || key[i].rows != value[i].rows ||
        key[i].columns != config.hidden_size || value[i].columns != config.hidden_size) {
      fail_graph("row-sharded K/V layouts do not match the attention configuration");
    }
  }
}

// Plans and balances; while balancing fails and the caller left the query
// blocks to the search, plans again with one query block fewer per head.
FlashAttentionPlan plan_balanced(const Schedule& parent, const FlashAttentionConfig& config,
                                 std::uint64_t query_rows, std::span<const SramRegion> arenas) {
  FlashAttentionConfig attempt = config;
  for (;;) {
    FlashAttentionPlan plan = plan_flash_attention(attempt);
    try {
      balance_attention_tiles_for_parent(parent, plan, arenas);
      return plan;
    } catch (const CompileError&) {
      const std::uint64_t blocks = detail::ceil_div(query_rows, plan.query_block_rows);
      if (config.query_block_rows != 0 || blocks < 2) throw;
      attempt.query_block_rows = static_cast<std::uint16_t>(detail::ceil_div(query_rows, blocks - 1));
    }
  }
}

std::uint64_t next_after(const std::optional<TensorId>& largest) { return largest ? largest->value + 1 : 1; }

// The plan's task outputs outlive its phases until the gather ends them.
void open_outputs(FlashAttentionPlan& plan) {
  absl::flat_hash_set<TensorId> outputs;
  for (const AttentionTaskPlacement& task : plan.tasks) outputs.insert(task.output);
  for (AllocationRecord& record : plan.schedule.allocations.records_mut()) {
    if (record.kind.is_home() && outputs.contains(record.tensor)) record.live_until = kOpenEnd;
  }
}

// Every destination block is reserved from the first compute phase of the
// passes that pack it.
void reserve_destinations(Schedule& parent, const FlashAttentionPlan& plan, std::size_t first,
                          std::array<std::uint64_t, 3> from) {
  std::array<absl::flat_hash_set<TensorId>, 3> tensors;
  for (const AttentionTaskPlacement& task : plan.tasks) tensors[0].insert(task.query);
  for (const AttentionKeyValuePlacement& block : plan.key_value_blocks) {
    tensors[1].insert(block.key);
    tensors[2].insert(block.value);
  }
  std::array<std::vector<std::size_t>, 3> indices;
  for (std::size_t i = first; i < parent.allocations.size(); ++i) {
    const AllocationRecord& record = parent.allocations[i];
    if (!record.kind.is_home()) continue;
    for (std::size_t kind = 0; kind < 3; ++kind) {
      if (tensors[kind].contains(record.tensor)) indices[kind].push_back(i);
    }
  }
  for (std::size_t kind = 0; kind < 3; ++kind) {
    parent.allocations.set_live_from(indices[kind], from[kind]);
  }
}

}  // namespace

FlashAttentionPlan append_flash_attention_from_a16_qkv_in_arenas(
    Schedule& parent, std::span<const RowShardPlacement> query_shards,
    std::span<const RowShardPlacement> key_shards, std::span<const RowShardPlacement> value_shards,
    const FlashAttentionConfig& config, std::span<const SramRegion> arenas,
    const RowShardedAttentionOptions& options) {
  const std::uint64_t query_rows = config.query_rows != 0 ? config.query_rows : config.sequence_length;
  check_shards(query_shards, key_shards, value_shards, config, query_rows);
  // The sources stay live through every real phase but no longer count as
  // permanently occupied while the plan is balanced. Kept sources stay as
  // they are, so balancing counts them as occupied.
  constexpr std::uint64_t kLastPhase = kOpenEnd - 1;
  if (!options.keep_sources) {
    const std::array<AttentionSourceEnd, 3> open_sources{AttentionSourceEnd{query_shards, kLastPhase},
                                                         AttentionSourceEnd{key_shards, kLastPhase},
                                                         AttentionSourceEnd{value_shards, kLastPhase}};
    end_attention_source_lifetimes(parent, open_sources);
  }

  FlashAttentionPlan plan = plan_balanced(parent, config, query_rows, arenas);
  const std::optional<TensorId> parent_largest = parent.allocations.maximum_tensor_id();
  remap_attention_tensors(plan, next_after(parent_largest));
  const std::optional<TensorId> plan_largest = plan.schedule.allocations.maximum_tensor_id();
  TensorId next{std::max(next_after(parent_largest), next_after(plan_largest))};

  const std::uint64_t before = parent.phases.size();
  append_attention_pack_phase(parent, next, query_shards, plan, PackKind::Query);
  const std::uint64_t after_query = parent.phases.size();
  append_attention_pack_phase(parent, next, key_shards, plan, PackKind::Key);
  const std::uint64_t after_key = parent.phases.size();
  append_attention_pack_phase(parent, next, value_shards, plan, PackKind::Value);
  const std::uint64_t after_value = parent.phases.size();

  if (!options.keep_sources) {
    const std::array<AttentionSourceEnd, 3> sources{AttentionSourceEnd{query_shards, after_query},
                                                    AttentionSourceEnd{key_shards, after_key},
                                                    AttentionSourceEnd{value_shards, after_value}};
    end_attention_source_lifetimes(parent, sources);
  }
  // The destination blocks are reserved from the first pack phase on (below),
  // while the sources of later pack phases are still live: the plan's data
  // must avoid everything live from there on, not only after the packing.
  // Kept sources are live to the open end, so nothing is placed over them.
  relocate_appended_attention(parent, plan, arenas, before + 1);
  open_outputs(plan);

  const std::size_t first_record = parent.allocations.size();
  append_child_schedule(parent, plan.schedule);
  reserve_destinations(parent, plan, first_record, {before + 1, after_query + 1, after_key + 1});
  return plan;
}

}  // namespace ipu_compiler::attention
