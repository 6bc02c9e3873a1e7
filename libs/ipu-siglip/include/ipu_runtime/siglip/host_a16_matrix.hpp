// Host A16 matrices: activations that come from the host rather than from an
// earlier device stage (the pooling head's probe, or the head's whole input
// on the pooling-only road). The matrix is placed as FP16 row shards in the
// A16 layout, each shard a permanent allocation of the schedule on the tile
// holding the fewest permanent bytes that has room, and its bytes and binding
// join the host tensor set's inputs. Also the bound on the staging bytes of
// an A16 reblock, which the encoder layer's MLP half uses to decide whether
// its two GEMMs may keep different row blockings.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/sram_region.hpp"
#include "ipu_runtime/siglip/host_tensor_set.hpp"

namespace ipu_runtime::siglip {

// Places the row-major [rows, columns] matrix `data` as ceil(rows / rows per
// shard) row shards in row order (the first rows mod count shards one row
// longer than the others), each live for the whole schedule on the tile with
// the fewest permanent bytes (the lowest tile on a tie) that has room in the
// arenas (8-byte aligned), and pushes its A16 bytes and binding to the set's
// inputs. Returns the shards. Throws RuntimeError "host A16 matrix has
// incompatible dimensions or data" (a zero size, columns not a multiple of
// 16, no arena, or rows x columns values missing; nothing is allocated) and
// "no tile can hold {bytes} bytes for host matrix {name}" (shards placed
// before stay in the store); passes allocation errors and the set's size
// check on.
std::vector<ipu_compiler::rowwise::RowShardPlacement> append_host_a16_matrix_in_arenas(
    ipu_compiler::Schedule& schedule, std::string_view name, std::span<const float> data, std::uint16_t rows,
    std::uint16_t columns, std::uint16_t rows_per_shard, std::span<const ipu_compiler::SramRegion> arenas,
    HostTensorSet& set);

// The same in the one top-down arena [arena_start, arena_end).
std::vector<ipu_compiler::rowwise::RowShardPlacement> append_host_a16_matrix(
    ipu_compiler::Schedule& schedule, std::string_view name, std::span<const float> data, std::uint16_t rows,
    std::uint16_t columns, std::uint16_t rows_per_shard, std::uint32_t arena_start, std::uint32_t arena_end,
    HostTensorSet& set);

// The A16 bytes of the matrix cut into those shards: per shard, per strip of
// 16 columns, per row, 16 FP16 values (block order 1 applied to each shard).
blocked_data::HostBytes host_a16_bytes(std::span<const float> data, std::uint16_t columns,
                                       std::span<const ipu_compiler::rowwise::RowShardPlacement> shards);

// An upper bound on the bytes an A16 reblock from `source_rows_per_shard` to
// `destination_rows_per_shard` stages on one tile, saturating at 2^32 - 1.
// Every divisor (rows, both rows per shard, block columns, tiles) must be
// non-zero; block columns are a multiple of 16.
std::uint32_t a16_reblock_staging_upper_bound(std::uint16_t rows, std::uint16_t source_rows_per_shard,
                                              std::uint16_t destination_rows_per_shard,
                                              std::uint16_t block_columns, std::uint16_t columns,
                                              std::uint16_t tiles);

}  // namespace ipu_runtime::siglip
