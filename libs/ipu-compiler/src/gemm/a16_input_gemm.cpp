// The GEMM over A16 row shards or distributed A16 blocks: plan under the
// policy, renumber, cut each left block's fragments from the sources, fill
// the left blocks in staging waves, then splice the GEMM behind the waves.
#include "ipu_compiler/gemm/a16_input_gemm.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <unordered_map>

#include <absl/container/flat_hash_set.h>

#include "gemm/a16_input_commands.hpp"
#include "ipu_common/checked.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/gemm/address_window.hpp"
#include "ipu_compiler/gemm/appended_gemm.hpp"
#include "ipu_compiler/lifetime/schedule_composition.hpp"
#include "ipu_exchange/tile_memory_map.hpp"

namespace ipu_compiler {

namespace tile_memory = ipu_exchange::tile_memory;
namespace {

using gemm_detail::A16SourceKind;

// A row shard or an A16 block, as the fragments read it.
struct Source {
  // Row shards leave column_start at 0 and carry their column count, which append_over_a16 checks
  // against the inner dimension.
  TensorId tensor;
  std::uint32_t address = 0;
  std::uint16_t tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;  // blocks only
  std::uint16_t columns = 0;       // blocks only
};

// The rows one source gives one left block.
struct Fragment {
  const Source* source = nullptr;
  // source_offset is the first copied row within the source, and destination is the first written
  // row of the left block.
  std::uint16_t source_offset = 0;
  std::uint16_t destination = 0;
  std::uint16_t copy_rows = 0;
  std::uint32_t bytes = 0;
  // address is the SRAM address on the source tile of the fragment's first byte, and bytes is the
  // span read from there.
  std::uint32_t address = 0;
};

// The fragments that together supply one left block's rows. whole is set only when one fragment is
// the entire source and the entire block.
struct LeftFill {
  std::vector<Fragment> fragments;
  bool whole = false;
};

// Per-kind strings: the command's label metadata and the runtime format used when a tile's staging
// window overflows.
struct Texts {
  A16SourceKind kind;
  const char* label;
  const char* exhausted;
};

constexpr Texts kShardTexts{A16SourceKind::RowShards, "place row-sharded GEMM input",
                            "A16 GEMM input staging exhausts tile {} exchange window"};
constexpr Texts kBlockTexts{A16SourceKind::Blocks, "place distributed GEMM input",
                            "distributed A16 GEMM input staging exhausts tile {} exchange window"};

// A fragment's byte count (Graph) or address (Memory) that passes 32 bits.
std::uint32_t fit_32(std::uint64_t value, const char* quantity, bool address) {
  // Sizes that pass 32 bits fail as Graph errors and addresses as Memory errors, selected by
  // address.
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    const std::string message = ipu_common::overflow_message(quantity);
    throw address ? CompileError::memory(message) : CompileError::graph(message);
  }
  return static_cast<std::uint32_t>(value);
}

// Step by step as the sources overlap the block's rows; the bytes run from
// the first copied row of the first panel to the last copied row of the last.
LeftFill cut_fragments(const BlockPlacement& left, const std::vector<Source>& sources, A16SourceKind kind) {
  // The source is laid out in 16-column panels of 32 bytes per row. For example, for block rows
  // 0..64, 32 columns at column_start 32, and a 64-row shard at rows 48..112 and address 0x1000:
  // offset 0, destination 48, copy 16, bytes 64*32 + 16*32 = 2560, address 0x1000 + 64*32*2 =
  // 0x2000.
  const std::uint16_t s = left.row_start;
  const auto e = static_cast<std::uint16_t>(s + left.rows);
  LeftFill fill;
  for (const Source& source : sources) {
    // A block contributes only when its column range equals the left block's exactly.
    if (kind == A16SourceKind::Blocks &&
        (source.column_start != left.column_start || source.columns != left.columns)) {
      continue;
    }
    const std::uint16_t s2 = source.row_start;
    const auto e2 = static_cast<std::uint16_t>(s2 + source.rows);
    const std::uint16_t first = std::max(s, s2);
    const std::uint16_t last = std::min(e, e2);
    if (first >= last) continue;
    Fragment f{.source = &source,
               .source_offset = static_cast<std::uint16_t>(first - s2),
               .destination = static_cast<std::uint16_t>(first - s),
               .copy_rows = static_cast<std::uint16_t>(last - first)};
    const std::uint16_t columns = kind == A16SourceKind::RowShards ? left.columns : source.columns;
    // Full panels come before the last one, which is read only up to the copied rows.
    const auto panels_before = static_cast<std::uint16_t>(columns / 16 - 1);
    f.bytes = fit_32(std::uint64_t{panels_before} * source.rows * 32 + std::uint64_t{f.copy_rows} * 32,
                     "A16 fragment size", false);
    std::uint64_t address = std::uint64_t{source.address} + std::uint64_t{f.source_offset} * 32;
    if (kind == A16SourceKind::RowShards) address += std::uint64_t{source.rows} * left.column_start * 2;
    f.address = fit_32(address, "A16 fragment address", true);
    fill.fragments.push_back(f);
  }
  // Blocks are ordered by destination row, and stable_sort keeps ties in source order. Row shards
  // stay in source order.
  if (kind == A16SourceKind::Blocks) {
    std::stable_sort(fill.fragments.begin(), fill.fragments.end(),
                     [](const Fragment& a, const Fragment& b) { return a.destination < b.destination; });
  }
  // The copied rows must add up to exactly the block's rows; any other total is a Graph error.
  std::uint16_t covered = 0;
  for (const Fragment& f : fill.fragments) covered = static_cast<std::uint16_t>(covered + f.copy_rows);
  if (covered != left.rows) {
    if (kind == A16SourceKind::RowShards)
      fail_graph("GEMM row block {}..{} has only {} A16 source rows", s, e, covered);
    fail_graph("GEMM input block ({}, {}) has only {} source rows", left.block_row, left.block_column,
               covered);
  }
  if (fill.fragments.size() == 1) {
    const Fragment& only = fill.fragments.front();
    fill.whole = only.source_offset == 0 && only.destination == 0 && only.copy_rows == left.rows &&
                 only.source->rows == left.rows;
  }
  return fill;
}

// Appends the staging waves: one exchange and one compute phase each.
class WaveEmitter {
 public:
  // next_ hands out fresh tensor ids for fragment aliases across all waves, and keys_ shares one
  // key pointer per distinct specialisation key.
  WaveEmitter(Schedule& schedule, const BlockedGemmConfig& config, const Texts& texts,
              std::uint64_t next_tensor)
      : schedule_(schedule), config_(config), texts_(texts), next_(next_tensor) {}

  void emit(const std::vector<std::size_t>& wave, const std::vector<BlockPlacement>& left_blocks,
            const std::vector<LeftFill>& fills) {
    // Each wave takes phase p for exchange and p + 1 for compute. Fragment aliases are live from p
    // until p + 2.
    const std::uint64_t p = schedule_.phases.size();
    // Staging cursors restart at the window start for every wave, so waves reuse the same window.
    // The exhausted check in stage catches any wave whose sizes overrun it.
    std::vector<std::uint32_t> cursor(config_.tile_count, tile_memory::kExchangeWindowStart);
    Phase::Exchange exchange;
    Phase::Compute compute;
    compute.operation = p + 1;
    for (const std::size_t index : wave) {
      const BlockPlacement& left = left_blocks[index];
      for (const Fragment& f : fills[index].fragments) {
        const TensorId id(next_++);
        // Each fragment becomes a home alias of its source tensor, at the fragment's address on
        // the source tile.
        schedule_.allocations.push(AllocationRecord{.kind = AllocationKind::home_alias(f.source->tensor),
                                                    .tensor = id,
                                                    .tile = f.source->tile,
                                                    .address = f.address,
                                                    .bytes = f.bytes,
                                                    .live_from = p,
                                                    .live_until = p + 2});
        // Fragments already on the left block's tile are read in place. Others are staged into the
        // destination tile's exchange window.
        if (f.source->tile != left.tile) exchange.transfers.push_back(stage(f, id, left.tile, cursor));
        compute.commands.push_back(command(f, fills[index].whole, id, left));
      }
    }
    schedule_.phases.emplace_back(std::move(exchange));
    schedule_.phases.emplace_back(std::move(compute));
  }

 private:
  Transfer stage(const Fragment& f, TensorId id, std::uint16_t tile,
                 std::vector<std::uint32_t>& cursor) const {
    // The cursor advances by the fragment's bytes with no padding. Passing the window end raises
    // the kind's exhausted message naming the tile.
    const std::uint32_t staging = cursor[tile];
    const auto end = ipu_common::checked_add(staging, f.bytes);
    if (!end) fail_memory("A16 staging address overflow");
    cursor[tile] = *end;
    if (*end > tile_memory::kExchangeWindowEnd) {
      throw CompileError::memory(fmt::format(fmt::runtime(texts_.exhausted), tile));
    }
    return Transfer{
        .staging = staging, .tensor = id, .bytes = f.bytes, .source = f.source->tile, .destination = tile};
  }

  KernelCommandPtr command(const Fragment& f, bool whole, TensorId id, const BlockPlacement& left) {
    const gemm_detail::A16Fragment fragment{.whole = whole,
                                            .source_rows = f.source->rows,
                                            .rows = left.rows,
                                            .columns = left.columns,
                                            .destination = f.destination,
                                            .copy_rows = f.copy_rows,
                                            .bytes = f.bytes};
    gemm_detail::A16Command made =
        gemm_detail::a16_input_command(fragment, config_.data_type, config_.input_scale, texts_.kind);
    // Equal keys map to one shared SpecializationKeyPtr, so every command of the same shape shares
    // it.
    SpecializationKeyPtr& key = keys_[made.key];
    if (!key) key = make_specialization_key(std::move(made.key));
    KernelCommand out;
    // The fragment alias fills both inputs, and the left block's tensor is the output.
    out.inputs = {id, id};
    out.arguments = std::move(made.arguments);
    out.key = key;
    out.output = left.tensor;
    out.metadata = {{"label", texts_.label},
                    {"row_start", fmt::to_string(left.row_start)},
                    {"column_start", fmt::to_string(left.column_start)},
                    {"copy_rows", fmt::to_string(f.copy_rows)}};
    out.tile = left.tile;
    return make_kernel_command(std::move(out));
  }

  Schedule& schedule_;
  const BlockedGemmConfig& config_;
  const Texts& texts_;
  std::uint64_t next_;
  std::unordered_map<SpecializationKey, SpecializationKeyPtr> keys_;
};

AppendedBlockedGemm append_over_a16(Schedule& schedule, const std::vector<Source>& sources,
                                    const BlockedGemmConfig& config, const MemoryPolicy& policy,
                                    const Texts& texts) {
  // Order matters: plan, renumber, cut fragments, emit waves into schedule, then append the plan's
  // own schedule behind the waves.
  policy.validate();
  BlockedGemmPlan plan = plan_appended_blocked_gemm_with_memory_policy(schedule, config, policy);
  // Plan tensors are renumbered from the schedule's next id. Fragment aliases start after the
  // largest renumbered id, or at base + 1 when the plan has none.
  const std::uint64_t base = schedule.allocations.next_tensor_id().value;
  remap_gemm_tensors(plan, base);
  const std::uint64_t first_fragment =
      plan.schedule.allocations.maximum_tensor_id().value_or(TensorId(base)).value + 1;
  if (texts.kind == A16SourceKind::RowShards) {
    for (const Source& shard : sources) {
      // Every row shard must span the whole inner dimension.
      if (shard.columns != config.inner_dimension) {
        fail_graph("A16 input columns do not all match {}", config.inner_dimension);
      }
    }
  }

  std::vector<LeftFill> fills;
  std::vector<placement::WindowRequirement> requirements;
  fills.reserve(plan.left_blocks.size());
  requirements.reserve(plan.left_blocks.size());
  for (const BlockPlacement& left : plan.left_blocks) {
    fills.push_back(cut_fragments(left, sources, texts.kind));
    placement::WindowRequirement requirement{.tile = left.tile};
    // Only fragments from other tiles need exchange-window space.
    for (const Fragment& f : fills.back().fragments) {
      if (f.source->tile != left.tile) requirement.sizes.push_back(f.bytes);
    }
    requirements.push_back(std::move(requirement));
  }
  // Each wave is a group of left-block indices whose staged fragments are packed into the exchange
  // window together.
  const auto waves =
      placement::partition_address_window(requirements, config.tile_count, tile_memory::kExchangeWindowStart,
                                          tile_memory::kExchangeWindowEnd, tile_memory::kStagingAlignment);

  // The first wave's compute phase, first_phase + 1, is where the left blocks are first written.
  const std::uint64_t first_phase = schedule.phases.size();
  WaveEmitter emitter(schedule, config, texts, first_fragment);
  for (const auto& wave : waves) emitter.emit(wave, plan.left_blocks, fills);

  prepare_appended_gemm_lifetimes(plan);
  absl::flat_hash_set<TensorId> left_tensors;
  for (const BlockPlacement& left : plan.left_blocks) left_tensors.insert(left.tensor);
  const std::size_t first_record = schedule.allocations.size();
  append_child_schedule(schedule, plan.schedule);
  // Left-tensor records appended from first_record get the first wave's compute phase as their
  // start, because the waves write them before the GEMM's own phases.
  set_appended_gemm_left_start(schedule.allocations, first_record, left_tensors, first_phase + 1);
  return AppendedBlockedGemm{std::move(plan.right_blocks), std::move(plan.output_blocks)};
}

}  // namespace

AppendedBlockedGemm append_blocked_gemm_f16_with_a16_input_with_memory_policy(
    Schedule& schedule, std::span<const rowwise::RowShardPlacement> shards, const BlockedGemmConfig& config,
    const MemoryPolicy& policy) {
  // Only FP16 and native FP8 GEMMs are accepted. Each shard becomes a Source with no column start.
  if (config.data_type == GemmDataType::F32) fail_graph("A16 composition requires an FP16 GEMM");
  std::vector<Source> sources;
  sources.reserve(shards.size());
  for (const auto& shard : shards) {
    sources.push_back(Source{.tensor = shard.tensor,
                             .address = shard.address,
                             .tile = shard.tile,
                             .row_start = shard.row_start,
                             .rows = shard.rows,
                             .columns = shard.columns});
  }
  return append_over_a16(schedule, sources, config, policy, kShardTexts);
}

AppendedBlockedGemm append_blocked_gemm_f16_with_a16_blocks_with_memory_policy(
    Schedule& schedule, std::span<const BlockPlacement> blocks, const BlockedGemmConfig& config,
    const MemoryPolicy& policy) {
  // Blocks keep their column range, so each one fills only left blocks with the same columns.
  if (config.data_type == GemmDataType::F32) fail_graph("A16 block composition requires an FP16 GEMM");
  std::vector<Source> sources;
  sources.reserve(blocks.size());
  for (const BlockPlacement& block : blocks) {
    sources.push_back(Source{.tensor = block.tensor,
                             .address = block.address,
                             .tile = block.tile,
                             .row_start = block.row_start,
                             .rows = block.rows,
                             .column_start = block.column_start,
                             .columns = block.columns});
  }
  return append_over_a16(schedule, sources, config, policy, kBlockTexts);
}

}  // namespace ipu_compiler
