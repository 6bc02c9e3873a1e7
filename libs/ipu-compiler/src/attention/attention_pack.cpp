// Packing of A16 row shards into a flash attention plan's blocks: one alias,
// at most one transfer and one pack kernel per overlap of a destination block
// with a source shard, spread over as many exchange-window passes as needed.
#include "ipu_compiler/attention/attention_pack.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "attention/limits.hpp"
#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler::attention {

namespace tile_memory = ipu_exchange::tile_memory;
namespace {

using rowwise::RowShardPlacement;

constexpr std::uint64_t kU16Max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Offsets inside a block or shard must stay below this, so that pack_command can pass both in one
// argument as destination × 1024 + source; pack_overlap fails on larger ones.
constexpr std::uint32_t kRowOffsetLimit = 1024;

// Rounds up to a multiple of 32: 33 gives 64, and 64 stays 64. Staging cursors advance in these
// steps.
constexpr std::uint64_t up32(std::uint64_t x) { return (x + 31) / 32 * 32; }

// One block the pack fills: global rows [first_row, first_row + rows).
struct Destination {
  std::uint32_t first_row = 0;
  std::uint16_t rows = 0;
  std::uint16_t head = 0;
  std::uint16_t tile = 0;
  TensorId tensor{};
};

// Turns a block's start inside its sequence into a row of the batch-stacked layout: batch 2, 128
// rows per sequence and start 64 give 320. Results above 65535 fail, and value blocks report the
// key message.
std::uint16_t global_row(std::uint64_t batch, std::uint64_t rows_per_sequence, std::uint64_t start,
                         PackKind kind) {
  const std::uint64_t base = batch * rows_per_sequence;
  if (base > kU16Max || base + start > kU16Max) {
    if (kind == PackKind::Query) fail_graph("attention query row index overflow");
    fail_graph("attention key row index overflow");
  }
  return static_cast<std::uint16_t>(base + start);
}

// Rows per sequence is taken as the furthest block end seen: query blocks 0..64 and 64..128 give
// 128. The query kind yields one destination per task. The key and value kinds yield one per
// key/value block, pointed at its key or value tensor.
std::vector<Destination> destinations(const FlashAttentionPlan& plan, PackKind kind) {
  std::vector<Destination> out;
  if (kind == PackKind::Query) {
    std::uint64_t rows_per_sequence = 0;
    for (const auto& task : plan.tasks) {
      rows_per_sequence = std::max(rows_per_sequence, std::uint64_t{task.query_row_start} + task.query_rows);
    }
    out.reserve(plan.tasks.size());
    for (const auto& task : plan.tasks) {
      out.push_back({global_row(task.batch, rows_per_sequence, task.query_row_start, kind), task.query_rows,
                     task.head, task.tile, task.query});
    }
    return out;
  }
  std::uint64_t rows_per_sequence = 0;
  for (const auto& block : plan.key_value_blocks) {
    rows_per_sequence = std::max(rows_per_sequence, std::uint64_t{block.key_row_start} + block.key_rows);
  }
  out.reserve(plan.key_value_blocks.size());
  for (const auto& block : plan.key_value_blocks) {
    out.push_back({global_row(block.batch, rows_per_sequence, block.key_row_start, kind), block.key_rows,
                   block.head, block.tile, kind == PackKind::Key ? block.key : block.value});
  }
  return out;
}

// Finds the shards meeting a row range without scanning them all: shards
// sorted by first row, and none longer than the longest.
class ShardFinder {
 public:
  // Orders shard indices by first row, stable so that equal starts keep their span order, and
  // records the longest shard for meeting().
  explicit ShardFinder(std::span<const RowShardPlacement> shards) : shards_(shards) {
    order_.resize(shards.size());
    for (std::size_t i = 0; i < shards.size(); ++i) {
      order_[i] = i;
      longest_ = std::max<std::uint32_t>(longest_, shards[i].rows);
    }
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return shards[a].row_start < shards[b].row_start; });
  }

  // Indices, in the given order, of the shards whose rows meet [first, end).
  std::vector<std::size_t> meeting(std::uint32_t first, std::uint32_t end) const {
    // A shard meets [first, end) only if row_start + rows > first, and rows ≤ longest_, so its
    // start is at least first + 1 − longest_. With longest 100 and first 250 this gives 151; a
    // shard at 150 with 100 rows ends exactly at 250 and is left out.
    const std::uint32_t lowest_start = first + 1 > longest_ ? first + 1 - longest_ : 0;
    auto it = std::partition_point(order_.begin(), order_.end(),
                                   [&](std::size_t i) { return shards_[i].row_start < lowest_start; });
    std::vector<std::size_t> out;
    // A start at or past end cannot meet the range, so the walk stops there. A shorter shard
    // starting in the window may still end before first, hence the test below.
    for (; it != order_.end() && shards_[*it].row_start < end; ++it) {
      const RowShardPlacement& shard = shards_[*it];
      if (std::uint32_t{shard.row_start} + shard.rows > first) out.push_back(*it);
    }
    // The result is in shard index order, so overlaps, aliases and commands follow the span's
    // order rather than row order.
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::span<const RowShardPlacement> shards_;
  std::vector<std::size_t> order_;
  std::uint32_t longest_ = 0;
};

std::string_view pack_kernel(PackKind kind) {
  switch (kind) {
    case PackKind::Query:
      return "attention_pack_query_f16";
    case PackKind::Key:
      return "attention_pack_key_f16";
    case PackKind::Value:
      return "attention_pack_value_f16";
  }
  // Reached only for a value outside the enumeration.
  return "attention_pack_value_f16";
}

// The rows a destination block shares with one shard. source_offset counts from the shard's first
// row, destination_offset from the block's.
struct Overlap {
  std::uint32_t first_row = 0;  // global
  std::uint32_t rows = 0;
  std::uint32_t source_offset = 0;
  std::uint32_t destination_offset = 0;
};

KernelCommandPtr pack_command(PackKind kind, const Destination& block, const RowShardPlacement& shard,
                              const Overlap& overlap, TensorId alias, std::uint16_t head_dimension) {
  // The head's first column inside its 16-column group: head 3 with head_dimension 40 starts at
  // column 120, which gives 8.
  const std::uint32_t column = std::uint32_t{block.head} * head_dimension % 16;
  SpecializationKey key;
  key.values = {shard.rows, overlap.source_offset, overlap.rows, block.rows, head_dimension};
  key.kernel = std::string(pack_kernel(kind));
  key.family =
      fmt::format("head-{}-rows-{}..{}", block.head, overlap.first_row, overlap.first_row + overlap.rows);
  key.alignment = 8;
  key.worker_count = 6;
  KernelCommand command;
  command.inputs = {alias, alias};
  // Both row offsets share one argument: destination 5 and source 10 give 5 × 1024 + 10 = 5130.
  command.arguments = {shard.rows, column,
                       overlap.destination_offset * kRowOffsetLimit + overlap.source_offset, overlap.rows,
                       block.rows};
  command.key = make_specialization_key(std::move(key));
  command.output = block.tensor;
  command.metadata = {{"row_start", std::to_string(overlap.first_row)},
                      {"rows", std::to_string(overlap.rows)},
                      {"destination_row_start", std::to_string(overlap.destination_offset)},
                      {"head", std::to_string(block.head)}};
  command.tile = block.tile;
  return make_kernel_command(std::move(command));
}

class PackBuilder {
 public:
  // Remembers the parent's phase count as the index of the first phase it will add. Alias
  // lifetimes are computed from this index. So append_phases must run once, after every pack, with
  // no other phases appended to the parent in between.
  PackBuilder(Schedule& parent, TensorId& next_tensor, const FlashAttentionPlan& plan, PackKind kind,
              std::size_t tiles)
      : parent_(parent),
        next_tensor_(next_tensor),
        plan_(plan),
        kind_(kind),
        tiles_(tiles),
        first_phase_(parent.phases.size()) {
    new_pass();
  }

  void pack(const Destination& block, std::span<const RowShardPlacement> shards, const ShardFinder& finder) {
    const std::uint32_t end = block.first_row + block.rows;
    std::uint32_t covered = 0;
    for (const std::size_t index : finder.meeting(block.first_row, end)) {
      const RowShardPlacement& shard = shards[index];
      Overlap overlap;
      // Block rows 100..164 and shard rows 90..130 overlap on 100..130: 30 rows, source offset 10,
      // destination offset 0.
      overlap.first_row = std::max<std::uint32_t>(block.first_row, shard.row_start);
      const std::uint32_t last = std::min<std::uint32_t>(end, std::uint32_t{shard.row_start} + shard.rows);
      overlap.rows = last - overlap.first_row;
      overlap.source_offset = overlap.first_row - shard.row_start;
      overlap.destination_offset = overlap.first_row - block.first_row;
      pack_overlap(block, shard, overlap);
      covered += overlap.rows;
      if (covered > kU16Max) fail_graph("attention packed row coverage overflow");
    }
    // Coverage must equal the block's row count exactly. Gaps fail, and shards that overlap each
    // other push the sum past the count and fail too.
    if (covered != block.rows) {
      fail_graph("attention rows {}..{} have only {} source rows", block.first_row, end, covered);
    }
  }

  // Each pass becomes an exchange phase followed by its compute phase, so pass p occupies phases
  // first_phase_ + 2p and first_phase_ + 2p + 1. The passes' vectors are moved out, so a second
  // call would add empty phases.
  void append_phases() {
    for (std::size_t p = 0; p < passes_.size(); ++p) {
      parent_.phases.emplace_back(Phase::Exchange{std::move(passes_[p].transfers)});
      Phase::Compute compute;
      compute.commands = std::move(passes_[p].commands);
      // Taken after the exchange phase is added, so operation is the index of this compute phase
      // itself.
      compute.operation = parent_.phases.size();
      parent_.phases.emplace_back(std::move(compute));
    }
  }

 private:
  void new_pass() {
    PackPass pass;
    pass.cursors.assign(tiles_, tile_memory::kExchangeWindowStart);
    passes_.push_back(std::move(pass));
  }

  // A shard already on the block's tile needs no transfer or window space and goes in pass 0.
  // Otherwise it takes the first pass whose cursor for the destination tile, plus the size rounded
  // to 32, stays within the window end; failing that, a new pass, whose cursors all start at the
  // window start.
  std::size_t choose_pass(const Destination& block, const RowShardPlacement& shard, std::uint32_t bytes) {
    if (shard.tile == block.tile) return 0;
    for (std::size_t p = 0; p < passes_.size(); ++p) {
      if (up32(std::uint64_t{passes_[p].cursors[block.tile]} + bytes) <= tile_memory::kExchangeWindowEnd) {
        return p;
      }
    }
    new_pass();
    return passes_.size() - 1;
  }

  void pack_overlap(const Destination& block, const RowShardPlacement& shard, const Overlap& overlap) {
    if (overlap.destination_offset >= kRowOffsetLimit || overlap.source_offset >= kRowOffsetLimit) {
      fail_graph("attention pack block-local row offset exceeds 10-bit ABI");
    }
    const std::uint64_t head_column = std::uint64_t{block.head} * plan_.head_dimension;
    // All of the shard's rows are moved, not only the overlap. The width is the head's columns
    // plus its offset inside the 16-column group, rounded up to 16, at 2 bytes each.
    // head_dimension 40, head 3 and 64 shard rows give up16(40 + 8) × 64 × 2 = 6144 bytes.
    const std::uint64_t bytes = detail::up16(plan_.head_dimension + head_column % 16) * shard.rows * 2;
    if (bytes > tile_memory::kMaxTransferBytes) {
      fail_graph("attention source shard is {} bytes, larger than one exchange transfer", bytes);
    }
    const auto size = static_cast<std::uint32_t>(bytes);
    const std::size_t p = choose_pass(block, shard, size);
    // The shard holds 16-column groups of rows × 32 bytes each, so the alias skips the groups
    // before the head: column 120 and 64 rows skip 7 × 64 × 32 = 14336 bytes.
    const std::uint64_t address = std::uint64_t{shard.address} + head_column / 16 * shard.rows * 32;
    if (address > kU32Max) fail_memory("attention source address overflow");

    // Each overlap gets a fresh tensor ID. It names a home alias of the shard's bytes on the
    // shard's tile, with a lifetime from its pass's exchange phase to first_phase_ + 2p + 2.
    const TensorId alias = next_tensor_;
    next_tensor_ = TensorId{next_tensor_.value + 1};
    AllocationRecord record;
    record.kind = AllocationKind::home_alias(shard.tensor);
    record.tensor = alias;
    record.tile = shard.tile;
    record.address = static_cast<std::uint32_t>(address);
    record.bytes = size;
    record.live_from = first_phase_ + 2 * p;
    record.live_until = first_phase_ + 2 * p + 2;
    parent_.allocations.push(record);

    PackPass& pass = passes_[p];
    if (shard.tile != block.tile) {
      std::uint32_t& cursor = pass.cursors[block.tile];
      if (std::uint64_t{cursor} + size > kU32Max) fail_memory("attention staging address overflow");
      pass.transfers.push_back(Transfer{cursor, alias, size, shard.tile, block.tile});
      // The cursor advances by the 32-rounded size, so the next transfer into this tile starts
      // 32-aligned. It saturates at the 32-bit maximum.
      cursor = static_cast<std::uint32_t>(std::min<std::uint64_t>(cursor + up32(size), kU32Max));
    }
    pass.commands.push_back(pack_command(kind_, block, shard, overlap, alias, plan_.head_dimension));
  }

  Schedule& parent_;
  TensorId& next_tensor_;
  const FlashAttentionPlan& plan_;
  PackKind kind_;
  std::size_t tiles_;
  std::uint64_t first_phase_;
  std::vector<PackPass> passes_;
};

}  // namespace

void append_attention_pack_phase(Schedule& parent, TensorId& next_tensor,
                                 std::span<const RowShardPlacement> shards, const FlashAttentionPlan& plan,
                                 PackKind kind) {
  const std::vector<Destination> blocks = destinations(plan, kind);
  std::size_t tiles = parent.tile_count;
  // Cursors are indexed by destination tile, so the count is widened to cover any block tile
  // beyond the parent's tile count.
  for (const Destination& block : blocks) tiles = std::max<std::size_t>(tiles, block.tile + 1u);
  const ShardFinder finder(shards);
  PackBuilder builder(parent, next_tensor, plan, kind, tiles);
  for (const Destination& block : blocks) builder.pack(block, shards, finder);
  builder.append_phases();
}

}  // namespace ipu_compiler::attention
