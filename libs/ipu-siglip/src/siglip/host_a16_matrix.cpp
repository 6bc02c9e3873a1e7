/*
 * Places a host-supplied F32 matrix in tile memory as F16 row shards, and builds the bytes the
 * host sends for it. Rows are split into nearly equal shards, and each shard goes to the tile with
 * the fewest whole-schedule Home bytes that still has arena room. Each shard gets a Home
 * allocation live for the whole schedule, under consecutive tensor ids, and one binding plus the
 * packed bytes go into the HostTensorSet. host_a16_bytes lays the bytes out shard by shard, and
 * within a shard in 16-column strips with rows inside each strip. a16_reblock_staging_upper_bound
 * bounds the staging bytes per tile when such a matrix is moved between two row shardings.
 */
#include "ipu_runtime/siglip/host_a16_matrix.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "ipu_common/checked.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "ipu_runtime/blocked_data/f16.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::siglip {
namespace {

using ipu_compiler::AllocationKind;
using ipu_compiler::AllocationRecord;
using ipu_compiler::OccupiedIntervals;
using ipu_compiler::SramRegion;
using ipu_compiler::TensorId;
using ipu_compiler::rowwise::RowShardPlacement;

// Alignment of every shard's start address within the arenas.
constexpr std::uint32_t kShardAlignment = 8;
// Host bytes are packed in strips of this many columns, which is why the column count must be a
// multiple of it.
constexpr std::size_t kStripColumns = 16;

// Row counts of the shards: ceil(rows / rows per shard) of them, the first
// rows mod count one row longer.
std::vector<std::uint16_t> shard_row_counts(std::uint16_t rows, std::uint16_t rows_per_shard) {
  // E.g. 729 rows at 64 per shard give 12 shards of base 60 with 9 longer, so nine shards of 61
  // and three of 60 (729 rows), none above rows_per_shard.
  const auto count = static_cast<std::uint16_t>(ipu_common::ceil_div(rows, rows_per_shard));
  const auto base = static_cast<std::uint16_t>(rows / count);
  const auto longer = static_cast<std::uint16_t>(rows % count);
  std::vector<std::uint16_t> counts(count, base);
  std::fill_n(counts.begin(), longer, static_cast<std::uint16_t>(base + 1));
  return counts;
}

// Bytes of the store's Home records that live over the whole schedule, per
// tile of the schedule.
std::vector<std::uint64_t> permanent_bytes_by_tile(const ipu_compiler::Schedule& schedule) {
  std::vector<std::uint64_t> bytes(schedule.tile_count, 0);
  for (const AllocationRecord& record : schedule.allocations) {
    // Records on tiles past tile_count are ignored, as are records that are not Home or not
    // resident.
    if (record.kind.is_home() && record.is_resident() && record.tile < bytes.size()) {
      bytes[record.tile] += record.bytes;
    }
  }
  return bytes;
}

bool has_room(const OccupiedIntervals& occupied, std::uint32_t bytes, std::span<const SramRegion> arenas) {
  // Works on a copy, so the trial allocation never changes the real intervals whether it succeeds
  // or throws.
  OccupiedIntervals trial = occupied;
  try {
    ipu_compiler::allocate_from_occupied_arenas(trial, bytes, arenas, kShardAlignment);
    return true;
  } catch (const ipu_compiler::CompileError&) {
    return false;
  }
}

// The tile with the fewest permanent bytes (the lowest on a tie) that has
// room for the shard. A tile is tried only when it would beat the best so far.
std::optional<std::uint16_t> choose_tile(const std::vector<OccupiedIntervals>& occupied,
                                         const std::vector<std::uint64_t>& permanent, std::uint32_t bytes,
                                         std::span<const SramRegion> arenas) {
  std::optional<std::uint16_t> best;
  for (std::size_t tile = 0; tile < occupied.size(); ++tile) {
    // Tiles are visited in ascending order and ties are skipped, so the lowest index wins a tie
    // and the costly room check runs only for tiles that would improve the choice.
    if (best && permanent[tile] >= permanent[*best]) continue;
    if (has_room(occupied[tile], bytes, arenas)) best = static_cast<std::uint16_t>(tile);
  }
  return best;
}

}  // namespace

std::vector<RowShardPlacement> append_host_a16_matrix_in_arenas(
    ipu_compiler::Schedule& schedule, std::string_view name, std::span<const float> data, std::uint16_t rows,
    std::uint16_t columns, std::uint16_t rows_per_shard, std::span<const SramRegion> arenas,
    HostTensorSet& set) {
  if (rows == 0 || columns == 0 || columns % kStripColumns != 0 || rows_per_shard == 0 || arenas.empty() ||
      data.size() != std::size_t{rows} * columns) {
    fail("host A16 matrix has incompatible dimensions or data");
  }
  // Shard tensor ids are first + shard index; only this loop pushes allocations here, so they
  // match the ids the records take.
  const TensorId first = schedule.allocations.next_tensor_id();
  std::vector<std::uint64_t> permanent = permanent_bytes_by_tile(schedule);
  // One occupancy snapshot covers the span from the lowest arena start to the highest arena end
  // over the whole schedule lifetime, from 0 to kOpenEnd.
  const std::uint32_t window_start = std::ranges::min(arenas, {}, &SramRegion::start).start;
  const std::uint32_t window_end = std::ranges::max(arenas, {}, &SramRegion::end).end;
  std::vector<OccupiedIntervals> occupied = schedule.allocations.occupied_intervals_by_tile(
      schedule.tile_count, 0, ipu_compiler::kOpenEnd, window_start, window_end);

  std::vector<RowShardPlacement> shards;
  std::uint16_t row_start = 0;
  for (const std::uint16_t shard_rows : shard_row_counts(rows, rows_per_shard)) {
    // Two bytes per F16 element, e.g. 61 rows × 768 columns = 93696 bytes.
    const auto bytes = narrow<std::uint32_t>(2 * std::uint64_t{shard_rows} * columns);
    const auto tile = choose_tile(occupied, permanent, bytes, arenas);
    if (!tile) fail("no tile can hold {} bytes for host matrix {}", bytes, name);
    // Allocates on the same intervals the trial just passed, and records the space so later shards
    // on this tile avoid it.
    const std::uint32_t address =
        ipu_compiler::allocate_from_occupied_arenas(occupied[*tile], bytes, arenas, kShardAlignment);
    // Counting the new shard steers later shards of the same matrix to other tiles.
    permanent[*tile] += bytes;
    const TensorId tensor{first.value + shards.size()};
    shards.push_back({*tile, row_start, shard_rows, columns, tensor, address});
    schedule.allocations.push(AllocationRecord{.kind = AllocationKind::home(),
                                               .tensor = tensor,
                                               .tile = *tile,
                                               .address = address,
                                               .bytes = bytes,
                                               .live_from = 0,
                                               .live_until = ipu_compiler::kOpenEnd});
    row_start = static_cast<std::uint16_t>(row_start + shard_rows);
  }

  // The binding slices and the packed bytes both follow shard order, so each slice's offset points
  // at its own shard's bytes.
  set.push_input(row_shard_binding(name, rows, columns, shards), host_a16_bytes(data, columns, shards));
  return shards;
}

std::vector<RowShardPlacement> append_host_a16_matrix(ipu_compiler::Schedule& schedule, std::string_view name,
                                                      std::span<const float> data, std::uint16_t rows,
                                                      std::uint16_t columns, std::uint16_t rows_per_shard,
                                                      std::uint32_t arena_start, std::uint32_t arena_end,
                                                      HostTensorSet& set) {
  const SramRegion arena{arena_start, arena_end, true};
  return append_host_a16_matrix_in_arenas(schedule, name, data, rows, columns, rows_per_shard, {&arena, 1},
                                          set);
}

blocked_data::HostBytes host_a16_bytes(std::span<const float> data, std::uint16_t columns,
                                       std::span<const RowShardPlacement> shards) {
  std::size_t total = 0;
  // The total comes from the shard rows, so the shards must cover rows that exist in data.
  for (const auto& shard : shards) total += 2 * std::size_t{shard.rows} * columns;
  blocked_data::HostBytes bytes(total);
  auto* out = reinterpret_cast<std::byte*>(bytes.data());
  for (const auto& shard : shards) {
    // Strip-major within a shard: a 2-row, 32-column shard is written as row 0 columns 0–15, row 1
    // columns 0–15, row 0 columns 16–31, then row 1 columns 16–31.
    for (std::size_t strip = 0; strip < columns / kStripColumns; ++strip) {
      for (std::size_t row = shard.row_start; row < std::size_t{shard.row_start} + shard.rows; ++row) {
        blocked_data::convert_f32_to_f16(data.subspan(row * columns + strip * kStripColumns, kStripColumns),
                                         out);
        out += 2 * kStripColumns;
      }
    }
  }
  return bytes;
}

std::uint32_t a16_reblock_staging_upper_bound(std::uint16_t rows, std::uint16_t source_rows_per_shard,
                                              std::uint16_t destination_rows_per_shard,
                                              std::uint16_t block_columns, std::uint16_t columns,
                                              std::uint16_t tiles) {
  if (rows == 0 || source_rows_per_shard == 0 || destination_rows_per_shard == 0 || block_columns < 16 ||
      tiles == 0) {
    ipu_common::fatal("A16 reblock staging bound asked with a zero size or narrow blocks");
  }
  using ipu_common::ceil_div;
  // Shard counts and longest shard heights follow the same near-equal split as shard_row_counts.
  const std::uint64_t source_shards = ceil_div(rows, source_rows_per_shard);
  const std::uint64_t source_rows = ceil_div(rows, source_shards);
  const std::uint64_t destination_shards = ceil_div(rows, destination_rows_per_shard);
  const std::uint64_t destination_rows = ceil_div(rows, destination_shards);
  // Each destination shard is split into column blocks, and these pieces are spread over the
  // tiles, rounded up.
  const std::uint64_t pieces_per_tile = ceil_div(destination_shards * (columns / block_columns), tiles);
  // With equal longest heights, one source shard per piece is assumed; otherwise a piece may
  // straddle ceil(destination / source) + 1 source shards.
  const std::uint64_t sources_per_piece =
      source_rows == destination_rows ? 1 : ceil_div(destination_rows, source_rows) + 1;
  // At most 32 x 4096 x 65535 bytes: kept in 64 bits, so the bound saturates
  // instead of wrapping when it does not fit.
  const std::uint64_t piece_bytes =
      32 * ((block_columns / 16 - 1) * source_rows + std::min(source_rows, destination_rows));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // The count is capped at the 32-bit maximum before multiplying, and any product above it
  // saturates, e.g. 729 rows, shards of 64 and 32, 64-wide blocks, 768 columns and 64 tiles give 5
  // × 2 pieces × 6880 bytes = 68800.
  const auto bound =
      ipu_common::checked_mul(std::min(pieces_per_tile * sources_per_piece, kMax), piece_bytes);
  return bound && *bound <= kMax ? static_cast<std::uint32_t>(*bound)
                                 : std::numeric_limits<std::uint32_t>::max();
}

}  // namespace ipu_runtime::siglip
