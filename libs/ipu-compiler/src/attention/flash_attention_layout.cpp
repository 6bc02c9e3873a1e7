/*
 * Lays out a flash attention run on the tiles. After validation it sizes the query blocks (one
 * task each) and the key blocks. It then bumps a per-tile cursor up from data_base: task t puts
 * its query, accumulator, weights and output on tile t, with scores at the start of interleaved
 * SRAM, and key/value blocks are appended on tiles chosen per head. Key sizing must come before
 * placement because the byte formulas read the padded head dimension and the key block columns.
 * Finally the cursors are checked against data_limit, the largest row counts are kept, and key
 * blocks are grouped into waves.
 */
#include "attention/flash_attention_layout.hpp"

#include <algorithm>
#include <limits>

#include "attention/limits.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_compiler/attention/block_search.hpp"
#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler::attention {

namespace tile_memory = ipu_exchange::tile_memory;

// Aligns the cursor up to 8, reserves bytes after it and returns the aligned start: cursor 0x1004
// with 0x200 bytes returns 0x1008 and leaves the cursor at 0x1208. Either step going past 32 bits
// fails.
std::uint32_t allocate(std::uint32_t& cursor, std::uint32_t bytes) {
  const std::uint64_t aligned = detail::up8(cursor);
  if (aligned > std::numeric_limits<std::uint32_t>::max()) {
    fail_memory("attention allocation overflow");
  }
  cursor = static_cast<std::uint32_t>(aligned);
  const std::uint64_t end = aligned + bytes;
  if (end > std::numeric_limits<std::uint32_t>::max()) {
    fail_memory("attention allocation overflow");
  }
  cursor = static_cast<std::uint32_t>(end);
  return static_cast<std::uint32_t>(aligned);
}

namespace detail {
namespace {

std::uint32_t fit_address(std::uint64_t value) {
  if (value > std::numeric_limits<std::uint32_t>::max()) {
    fail_memory("attention allocation overflow");
  }
  return static_cast<std::uint32_t>(value);
}

void validate(const FlashAttentionConfig& c) {
  // A query_rows of 0 means the full sequence; a non-zero count must exceed 5.
  const bool shape_ok = c.batch != 0 && c.sequence_length != 0 && c.hidden_size != 0 && c.heads != 0 &&
                        c.tile_count != 0 && (c.query_rows == 0 || c.query_rows > 5) &&
                        c.hidden_size % c.heads == 0 && c.data_base < c.data_limit && c.data_base % 8 == 0;
  if (!shape_ok) {
    fail_graph("flash attention requires non-zero dimensions, integral heads, and aligned memory");
  }
  // final_command counts output elements in pairs. Hidden 768 over 12 heads gives 64 and passes;
  // hidden 36 over 4 heads gives 9 and fails.
  if ((c.hidden_size / c.heads) % 2 != 0) {
    fail_graph("FP16 attention finalization requires an even head dimension");
  }
}

// Query block rows: the requested size clamped to the rows, or the search.
std::uint16_t choose_query_block_rows(const FlashAttentionConfig& c, std::uint16_t rows,
                                      std::uint64_t batch_heads) {
  // An explicit size larger than the rows shrinks to them: 100 rows with 128 requested gives 100.
  if (c.query_block_rows != 0) return std::min(rows, c.query_block_rows);
  // When the search finds nothing, it is reported as too few tiles for one per batch/head.
  const auto found = search_query_block_rows(rows, batch_heads, c.tile_count);
  if (!found) fail_graph("attention needs at least {} tiles, one for each batch/head", batch_heads);
  return *found;
}

// Places one task's query, accumulator, weights and output on its tile.
void place_task(AttentionLayout& layout, AttentionTaskPlacement& task, std::uint64_t index) {
  const std::uint64_t rows = task.query_rows;
  std::uint32_t& cursor = layout.cursors[task.tile];
  // The query starts 8-aligned. The accumulator follows with no realignment and stays aligned,
  // because the query takes rows * padded dimension * 2 bytes and the padded dimension is a
  // multiple of 16.
  task.query_address = fit_address(up8(cursor));
  cursor = fit_address(task.query_address + query_bytes(layout, rows));
  task.accumulator_address = cursor;
  cursor = fit_address(cursor + accumulator_bytes(layout, rows));
  // Scores do not advance the cursor: every task's scores sit at the start of interleaved SRAM on
  // its own tile, so only their size is checked.
  if (score_bytes(layout, rows) > tile_memory::kInterleavedBytes) {
    fail_memory("attention score block for tile {} exceeds interleaved SRAM", index);
  }
  task.weights_address = fit_address(up8(cursor));
  cursor = fit_address(task.weights_address + weight_bytes(layout, rows));
  // The output follows the weights directly. Weights take rows * (2 * key columns + 8) bytes with
  // key columns a multiple of 16, so the output start is still 8-aligned.
  task.output_address = cursor;
  cursor = fit_address(cursor + output_bytes(layout, rows));
  task.scores_address = tile_memory::kInterleavedStart;
}

}  // namespace

std::uint64_t query_bytes(const AttentionLayout& layout, std::uint64_t rows) {
  return rows * layout.padded_head_dimension * 2;
}
std::uint64_t accumulator_bytes(const AttentionLayout& layout, std::uint64_t rows) {
  // Each row takes 8 bytes plus one FP32 value per head element: 32 rows at dimension 64 take 256
  // + 8192 = 8448 bytes.
  return rows * 8 + rows * layout.head_dimension * 4;
}
std::uint64_t score_bytes(const AttentionLayout& layout, std::uint64_t rows) {
  // Sized for the larger of an FP16 score row and an FP16 weighted-values row, because
  // weighted_values_command writes its result back into this buffer.
  return rows * 2 * std::max(layout.padded_head_dimension, layout.key_block_columns);
}
std::uint64_t weight_bytes(const AttentionLayout& layout, std::uint64_t rows) {
  return rows * (2 * std::uint64_t{layout.key_block_columns} + 8);
}
std::uint64_t output_bytes(const AttentionLayout& layout, std::uint64_t rows) {
  return rows * layout.head_dimension * 2;
}

namespace {

// Query blocks: their rows and count per (batch, head); every task needs a tile.
void size_query_blocks(const FlashAttentionConfig& c, std::uint16_t rows, std::uint64_t batch_heads,
                       AttentionLayout& layout) {
  layout.query_block_rows = choose_query_block_rows(c, rows, batch_heads);
  // For example, 512 rows in blocks of 128 give 4 query blocks; with batch 2 and 8 heads that is
  // 64 tasks, so at least 64 tiles are needed.
  layout.query_blocks = static_cast<std::uint16_t>(ceil_div(rows, layout.query_block_rows));
  const std::uint64_t task_count = batch_heads * layout.query_blocks;
  if (task_count > c.tile_count) {
    fail_graph(
        "attention needs {} query tasks but only {} tiles are available; increase "
        "query_block_rows",
        task_count, c.tile_count);
  }
}

// Key blocks: every K or V block must fit one exchange transfer.
void size_key_blocks(const FlashAttentionConfig& c, AttentionLayout& layout) {
  // A head dimension of 72 pads to 80, and the exchange limit is computed for that padded width.
  const std::uint64_t padded = up16(layout.head_dimension);
  const auto key_limit = maximum_key_block_rows(c.sequence_length, static_cast<std::uint32_t>(padded));
  if (!key_limit) fail_graph("one attention key row exceeds the exchange limit");
  layout.padded_head_dimension = static_cast<std::uint16_t>(padded);
  std::uint16_t key_rows = c.key_block_rows != 0 ? c.key_block_rows
                                                 : select_key_block_rows(c.sequence_length, *key_limit,
                                                                         layout.padded_head_dimension);
  // The value is clamped to the sequence and then checked again, since an explicit key_block_rows
  // may still exceed the limit.
  key_rows = std::min(c.sequence_length, key_rows);
  if (key_rows == 0 || key_rows > *key_limit) {
    fail_graph("attention key blocks may contain at most {} rows for head dimension {}", *key_limit,
               layout.head_dimension);
  }
  layout.key_block_rows = key_rows;
  // For example, 512 positions in blocks of 100 give 6 key blocks and 112 padded columns.
  layout.key_blocks = static_cast<std::uint16_t>(ceil_div(c.sequence_length, key_rows));
  layout.key_block_columns = static_cast<std::uint16_t>(up16(key_rows));
}

std::uint64_t key_value_block_bytes(const AttentionLayout& layout) {
  // Every K or V block gets the full padded size, whatever its real row count: 112 columns at
  // padded dimension 80 take 17920 bytes.
  return std::uint64_t{layout.key_block_columns} * layout.padded_head_dimension * 2;
}

// Tasks, one per (batch, head, query block), task t on tile t.
void place_tasks(const FlashAttentionConfig& c, std::uint16_t rows, AttentionLayout& layout) {
  // The batch, head, query block loop order makes the task index (batch * heads + head) *
  // query_blocks + block, which place_key_value_blocks and block_of rely on.
  layout.tasks.reserve(std::uint64_t{c.batch} * c.heads * layout.query_blocks);
  for (std::uint16_t batch = 0; batch < c.batch; ++batch) {
    for (std::uint16_t head = 0; head < c.heads; ++head) {
      for (std::uint16_t block = 0; block < layout.query_blocks; ++block) {
        const std::uint64_t index = layout.tasks.size();
        if (index > 0xFFFF) fail_graph("attention tile index overflow");
        const PartitionRange part = balanced_partition(rows, layout.query_blocks, block);
        AttentionTaskPlacement task;
        // Each task takes five consecutive tensor ids starting at 5 * index; key/value ids start
        // after the last task's ids.
        task.query = TensorId{5 * index};
        task.accumulator = TensorId{5 * index + 1};
        task.scores = TensorId{5 * index + 2};
        task.weights = TensorId{5 * index + 3};
        task.output = TensorId{5 * index + 4};
        task.batch = batch;
        task.head = head;
        task.query_row_start = part.start;
        task.query_rows = part.count;
        task.tile = static_cast<std::uint16_t>(index);
        // Tasks are placed before any key/value block, so task tensors sit at the low end of each
        // tile's data.
        place_task(layout, task, index);
        layout.tasks.push_back(task);
      }
    }
  }
}

// Key/value blocks: a head with one task spreads its blocks over all tiles; a
// head with several deals them round-robin to its task tiles.
void place_key_value_blocks(const FlashAttentionConfig& c, AttentionLayout& layout) {
  const std::uint64_t first_block_id = 5 * layout.tasks.size();
  const auto block_bytes = static_cast<std::uint32_t>(key_value_block_bytes(layout));
  const std::uint16_t query_blocks = layout.query_blocks;
  layout.blocks.reserve(std::uint64_t{c.batch} * c.heads * layout.key_blocks);
  for (std::uint16_t batch = 0; batch < c.batch; ++batch) {
    for (std::uint16_t head = 0; head < c.heads; ++head) {
      const std::uint64_t batch_head = std::uint64_t{batch} * c.heads + head;
      const std::uint64_t first_task = batch_head * query_blocks;
      for (std::uint16_t j = 0; j < layout.key_blocks; ++j) {
        const PartitionRange part = balanced_partition(c.sequence_length, layout.key_blocks, j);
        AttentionKeyValuePlacement block;
        const std::uint64_t id = first_block_id + 2 * layout.blocks.size();
        block.key = TensorId{id};
        block.value = TensorId{id + 1};
        block.bytes = block_bytes;
        block.batch = batch;
        block.head = head;
        block.key_row_start = part.start;
        block.key_rows = part.count;
        // With one task per head, blocks spread over all tiles: 16 tiles, 6 key blocks and
        // batch_head 3 put them on tiles 18..23 mod 16 = 2..7. With several tasks, block j goes to
        // the head's task j mod query_blocks, so j 5 of 4 query blocks goes to task 1.
        block.tile = query_blocks == 1
                         ? static_cast<std::uint16_t>((batch_head * layout.key_blocks + j) % c.tile_count)
                         : layout.tasks[first_task + j % query_blocks].tile;
        // Key then value are allocated, each 8-aligned after whatever that tile already holds.
        block.key_address = allocate(layout.cursors[block.tile], block.bytes);
        block.value_address = allocate(layout.cursors[block.tile], block.bytes);
        layout.blocks.push_back(block);
      }
    }
  }
}

// Every tile's data must end within the data window.
void check_data_window(const FlashAttentionConfig& c, const AttentionLayout& layout) {
  for (std::size_t tile = 0; tile < layout.cursors.size(); ++tile) {
    // A cursor that ends exactly at data_limit still fits.
    if (layout.cursors[tile] > c.data_limit) {
      fail_memory("attention data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile, layout.cursors[tile],
                  c.data_limit);
    }
  }
}

void record_largest_rows(AttentionLayout& layout) {
  // The maxima below drive the large/small kernel choice, so both lists must hold something.
  if (layout.tasks.empty()) ipu_common::fatal("attention has at least one query task");
  if (layout.blocks.empty()) ipu_common::fatal("attention has at least one key block");
  for (const AttentionTaskPlacement& task : layout.tasks) {
    layout.largest_query_rows = std::max(layout.largest_query_rows, task.query_rows);
  }
  for (const AttentionKeyValuePlacement& block : layout.blocks) {
    layout.largest_key_rows = std::max(layout.largest_key_rows, block.key_rows);
  }
}

// Waves: as many K/V pairs as the exchange window holds.
void plan_waves(AttentionLayout& layout) {
  const std::uint64_t block_bytes = key_value_block_bytes(layout);
  layout.block_bytes = static_cast<std::uint32_t>(block_bytes);
  // Pair sizes of 2^31 or more are rejected, so 2 * block_bytes stays within 32 bits.
  if (block_bytes >= (std::uint64_t{1} << 31)) fail_memory("attention K/V pair size overflow");
  // Takes as many key/value pairs as the exchange window holds, never more than there are key
  // blocks: a window holding 3 pairs with 7 key blocks gives 3 per wave and 3 waves.
  const std::uint64_t per_wave =
      std::min<std::uint64_t>(layout.key_blocks, tile_memory::kExchangeWindowBytes / (2 * block_bytes));
  if (per_wave == 0) fail_memory("one attention K/V pair exceeds the exchange window");
  layout.blocks_per_wave = static_cast<std::uint32_t>(per_wave);
  layout.waves = static_cast<std::uint32_t>(ceil_div(layout.key_blocks, per_wave));
}

}  // namespace

AttentionLayout lay_out_flash_attention(const FlashAttentionConfig& c) {
  validate(c);
  AttentionLayout layout;
  layout.head_dimension = static_cast<std::uint16_t>(c.hidden_size / c.heads);
  layout.heads = c.heads;
  layout.sequence_length = c.sequence_length;
  // Queries cover query_rows when it is given, while key blocks always cover the whole sequence.
  const std::uint16_t rows = c.query_rows != 0 ? c.query_rows : c.sequence_length;
  const std::uint64_t batch_heads = std::uint64_t{c.batch} * c.heads;

  size_query_blocks(c, rows, batch_heads, layout);
  size_key_blocks(c, layout);
  // Cursors must start at data_base before tasks and blocks are placed; their final values become
  // each tile's peak SRAM.
  layout.cursors.assign(c.tile_count, c.data_base);
  place_tasks(c, rows, layout);
  place_key_value_blocks(c, layout);
  check_data_window(c, layout);
  record_largest_rows(layout);
  plan_waves(layout);
  return layout;
}

}  // namespace detail
}  // namespace ipu_compiler::attention
