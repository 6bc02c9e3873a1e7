/*
 * Gives each A, B and C block of a blocked GEMM a resident home on some tile and appends one Home
 * record per block. HomeChooser keeps a per-tile bump cursor starting at data_base and a per-tile
 * consumer flag. The A and B placers mark the tiles whose jobs read a block, choose the
 * least-loaded unmarked tile, then clear the marks. HomeRecorder takes the bytes from that tile's
 * cursor and writes the record. Output blocks bypass the chooser but advance the same cursors, and
 * every cursor is checked against data_limit only after all blocks are placed.
 */
#include "gemm/gemm_homes.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "ipu_common/checked.hpp"
#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler::gemm_detail {
namespace {

class HomeChooser {
 public:
  // Every tile's cursor starts at data_base, and every consumer flag starts cleared.
  HomeChooser(std::uint32_t tiles, std::uint32_t data_base)
      : tiles_(tiles), cursor_(tiles, data_base), consumer_(tiles, 0) {}

  // Takes a job index; job j runs on tile j % T, so the index is reduced modulo the tile count.
  // Several jobs can share a tile, and clearing any one of them clears that tile's flag.
  void mark_consumer(std::uint64_t tile) { consumer_[tile % tiles_] = 1; }
  void clear_consumers(std::uint64_t tile) { consumer_[tile % tiles_] = 0; }

  // The least-loaded non-consumer, scanning from block % T (earliest in scan
  // order on ties); when every tile consumes the block, the lowest-numbered
  // tile with the smallest cursor.
  std::uint16_t choose(std::uint64_t block) const {
    const std::uint64_t start = block % tiles_;
    std::optional<std::uint32_t> best;
    // Strict < keeps the earliest tile in scan order on ties: with T = 4, block 6 scans tiles 2,
    // 3, 0, 1, so tile 2 wins over an equally loaded tile 0.
    for (std::uint64_t step = 0; step < tiles_; ++step) {
      const auto tile = static_cast<std::uint32_t>((start + step) % tiles_);
      if (consumer_[tile]) continue;
      if (!best || cursor_[tile] < cursor_[*best]) best = tile;
    }
    // Reached when the marked jobs cover every tile, e.g. a row block with at least T column
    // blocks.
    if (!best) {
      best = 0;
      for (std::uint32_t tile = 1; tile < tiles_; ++tile) {
        if (cursor_[tile] < cursor_[*best]) best = tile;
      }
    }
    // Tile indices are stored as uint16_t in placements and records.
    if (*best > std::numeric_limits<std::uint16_t>::max()) {
      throw CompileError::graph("GEMM has no operand storage tile");
    }
    return static_cast<std::uint16_t>(*best);
  }

  // Takes `bytes` at the tile's cursor and returns the address.
  std::uint32_t take(std::uint16_t tile, std::uint32_t bytes) {
    const std::uint32_t address = cursor_[tile];
    // Bump allocation with no alignment: the cursor advances by exactly `bytes`, and a sum past 32
    // bits becomes a Memory error.
    cursor_[tile] = ipu_common::value_or_overflow(
        ipu_common::checked_add(address, bytes), "GEMM data address",
        [](std::string message) { return CompileError::memory(std::move(message)); });
    return address;
  }

  // After placement each cursor is the end of that tile's resident data.
  const std::vector<std::uint32_t>& cursors() const { return cursor_; }

 private:
  std::uint32_t tiles_;
  std::vector<std::uint32_t> cursor_;
  std::vector<std::uint8_t> consumer_;
};

// Takes each block's home at its tile's cursor and records it as a resident
// Home allocation.
class HomeRecorder {
 public:
  HomeRecorder(HomeChooser& chooser, std::vector<AllocationRecord>& records)
      : chooser_(chooser), records_(records) {}

  std::uint32_t take(std::uint64_t tensor, std::uint16_t tile, std::uint32_t bytes) {
    const std::uint32_t address = chooser_.take(tile, bytes);
    // Live from phase 0 with an open end, so a home holds its bytes for the whole schedule.
    records_.push_back(AllocationRecord{.kind = AllocationKind::home(),
                                        .tensor = TensorId(tensor),
                                        .tile = tile,
                                        .address = address,
                                        .bytes = bytes,
                                        .live_from = 0,
                                        .live_until = kOpenEnd});
    return address;
  }

 private:
  HomeChooser& chooser_;
  std::vector<AllocationRecord>& records_;
};

// A block (r, i) is consumed by the jobs of row block r.
void place_left_homes(const GemmGeometry& g, HomeChooser& chooser, HomeRecorder& recorder,
                      std::vector<BlockPlacement>& out) {
  const std::uint64_t n = g.column_blocks;
  for (std::uint32_t r = 0; r < g.row_blocks; ++r) {
    // Jobs r*n .. r*n + n - 1 read every A block of row block r, so their tiles stay marked while
    // all of that row's inner blocks are placed.
    const std::uint64_t first_consumer = std::uint64_t{r} * n;
    for (std::uint64_t c = 0; c < n; ++c) chooser.mark_consumer(first_consumer + c);
    for (std::uint32_t i = 0; i < g.inner_blocks; ++i) {
      // The A tensor id r*g + i also seeds the scan start, so equally loaded tiles are taken in
      // turn.
      const std::uint64_t k = std::uint64_t{r} * g.inner_blocks + i;
      const std::uint16_t tile = chooser.choose(k);
      const std::uint32_t address = recorder.take(k, tile, g.left_bytes(r));
      out.push_back(BlockPlacement{.tensor = TensorId(k),
                                   .address = address,
                                   .tile = tile,
                                   .block_row = static_cast<std::uint16_t>(r),
                                   .block_column = static_cast<std::uint16_t>(i),
                                   .row_start = static_cast<std::uint16_t>(g.row_start(r)),
                                   .rows = static_cast<std::uint16_t>(g.rows_of(r)),
                                   .column_start = static_cast<std::uint16_t>(i * g.inner_block_dimension),
                                   .columns = static_cast<std::uint16_t>(g.inner_block_dimension)});
    }
    // Marks must be cleared before the next row block, whose jobs are different.
    for (std::uint64_t c = 0; c < n; ++c) chooser.clear_consumers(first_consumer + c);
  }
}

// B block (i, c) is consumed by the jobs of column block c.
void place_right_homes(const GemmGeometry& g, HomeChooser& chooser, HomeRecorder& recorder,
                       std::vector<BlockPlacement>& out) {
  const std::uint64_t n = g.column_blocks;
  // B ids follow all A ids.
  const std::uint64_t first_tensor = g.left_count();
  for (std::uint32_t i = 0; i < g.inner_blocks; ++i) {
    for (std::uint32_t c = 0; c < n; ++c) {
      // Jobs r*n + c for every r read B block (i, c); the marks are cleared right after choosing,
      // before the next column block.
      for (std::uint64_t r = 0; r < g.row_blocks; ++r) chooser.mark_consumer(r * n + c);
      const std::uint64_t k = first_tensor + std::uint64_t{i} * n + c;
      const std::uint16_t tile = chooser.choose(k);
      for (std::uint64_t r = 0; r < g.row_blocks; ++r) chooser.clear_consumers(r * n + c);
      const std::uint32_t address = recorder.take(k, tile, g.right_bytes);
      out.push_back(BlockPlacement{.tensor = TensorId(k),
                                   .address = address,
                                   .tile = tile,
                                   .block_row = static_cast<std::uint16_t>(i),
                                   .block_column = static_cast<std::uint16_t>(c),
                                   .row_start = static_cast<std::uint16_t>(i * g.inner_block_dimension),
                                   .rows = static_cast<std::uint16_t>(g.inner_block_dimension),
                                   .column_start = static_cast<std::uint16_t>(c * g.block_dimension),
                                   .columns = static_cast<std::uint16_t>(g.block_dimension)});
    }
  }
}

// Output block j lives on the tile after its job's tile.
void place_output_homes(const GemmGeometry& g, HomeRecorder& recorder, std::vector<BlockPlacement>& out) {
  const std::uint64_t n = g.column_blocks;
  // C ids follow all A and B ids.
  const std::uint64_t first_tensor = g.left_count() + g.right_count();
  for (std::uint32_t r = 0; r < g.row_blocks; ++r) {
    for (std::uint32_t c = 0; c < n; ++c) {
      const std::uint64_t j = std::uint64_t{r} * n + c;
      // With T = 4, job 3's output goes to tile 0; no consumer check applies here.
      const auto tile = static_cast<std::uint16_t>((j + 1) % g.tiles);
      const std::uint32_t address = recorder.take(first_tensor + j, tile, g.output_bytes(r));
      out.push_back(BlockPlacement{.tensor = TensorId(first_tensor + j),
                                   .address = address,
                                   .tile = tile,
                                   .block_row = static_cast<std::uint16_t>(r),
                                   .block_column = static_cast<std::uint16_t>(c),
                                   .row_start = static_cast<std::uint16_t>(g.row_start(r)),
                                   .rows = static_cast<std::uint16_t>(g.rows_of(r)),
                                   .column_start = static_cast<std::uint16_t>(c * g.block_dimension),
                                   .columns = static_cast<std::uint16_t>(g.block_dimension)});
    }
  }
}

// A cursor may equal data_limit, since homes may end exactly at the limit.
void check_data_limit(const std::vector<std::uint32_t>& cursors, std::uint32_t data_limit) {
  for (std::size_t tile = 0; tile < cursors.size(); ++tile) {
    if (cursors[tile] > data_limit) {
      fail_memory("GEMM resident data exhausts tile {}: 0x{:x} exceeds 0x{:x}", tile, cursors[tile],
                  data_limit);
    }
  }
}

}  // namespace

// Records are appended in A, B, C order after any records already in `records`.
GemmHomes place_gemm_homes(const BlockedGemmConfig& config, const GemmGeometry& g,
                           std::vector<AllocationRecord>& records) {
  GemmHomes homes;
  homes.left.reserve(g.left_count());
  homes.right.reserve(g.right_count());
  homes.output.reserve(g.output_count());
  records.reserve(records.size() + g.left_count() + g.right_count() + g.output_count());
  // One chooser serves A and B, so B placement sees the load A left behind.
  HomeChooser chooser(g.tiles, config.data_base);
  HomeRecorder recorder(chooser, records);
  place_left_homes(g, chooser, recorder, homes.left);
  place_right_homes(g, chooser, recorder, homes.right);
  place_output_homes(g, recorder, homes.output);
  check_data_limit(chooser.cursors(), config.data_limit);
  return homes;
}

}  // namespace ipu_compiler::gemm_detail
