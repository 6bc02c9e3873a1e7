/*
 * Adds f16 source row shards into matching destination shards in place, as one exchange phase
 * followed by one compute phase. Each destination looks up the source with the same row start and
 * row count. A source on another tile is staged into that destination tile's exchange window.
 * Every pair gets one add kernel on the destination tile that writes back into the destination
 * tensor.
 */
#include "ipu_compiler/rowwise/residual_add.hpp"

#include <absl/container/flat_hash_map.h>

#include <cstdint>

#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "rowwise/kernel_keys.hpp"

namespace ipu_compiler::rowwise {
namespace {

using ipu_exchange::tile_memory::kExchangeWindowBytes;
using ipu_exchange::tile_memory::kExchangeWindowStart;
using ipu_exchange::tile_memory::kStagingAlignment;

}  // namespace

std::vector<RowShardPlacement> append_add_f16_row_shards_in_place(
    Schedule& schedule, std::span<const RowShardPlacement> destination,
    std::span<const RowShardPlacement> source) {
  // Inputs must be non-empty and equal in count; every failure here throws CompileError directly.
  if (destination.empty() || destination.size() != source.size()) {
    throw CompileError::graph("row-sharded add requires matching non-empty inputs");
  }
  const std::uint64_t phase_count = schedule.phases.size();
  detail::ShapeKeys keys("add_f16", "row-sharded-residual", 4);
  Phase::Exchange exchange;
  Phase::Compute compute;
  // The compute phase index is one past the exchange phase appended with it.
  compute.operation = phase_count + 1;
  // Bytes of the staging window already taken on each destination tile: a
  // tile that holds several destination shards receives their remote sources
  // one after the other, at 32-byte aligned offsets, never on top of each other.
  absl::flat_hash_map<std::uint16_t, std::uint64_t> staged_bytes;

  for (const RowShardPlacement& d : destination) {
    const RowShardPlacement* s = nullptr;
    // Linear search; when sources repeat a row range, the first match wins.
    for (const RowShardPlacement& candidate : source) {
      if (candidate.row_start == d.row_start && candidate.rows == d.rows) {
        s = &candidate;
        break;
      }
    }
    if (s == nullptr) throw CompileError::graph("row-sharded add source is missing");
    // Even columns make rows * columns * 2 a multiple of 4, so words below drops no bytes.
    if (s->columns != d.columns || d.columns % 2 != 0) {
      throw CompileError::graph("row-sharded add inputs have incompatible columns");
    }
    const std::uint64_t bytes = std::uint64_t{d.rows} * d.columns * 2;
    if (s->tile != d.tile) {
      std::uint64_t& offset = staged_bytes[d.tile];
      // The window check uses the unrounded size; rounding only moves where the next staged source
      // starts.
      if (offset + bytes > kExchangeWindowBytes) {
        throw CompileError::graph("row-sharded add source exceeds the exchange window");
      }
      const auto staging = static_cast<std::uint32_t>(kExchangeWindowStart + offset);
      // A 100-byte source advances the offset by 128.
      offset += (bytes + kStagingAlignment - 1) / kStagingAlignment * kStagingAlignment;
      exchange.transfers.push_back(Transfer{.staging = staging,
                                            .tensor = s->tensor,
                                            .bytes = static_cast<std::uint32_t>(bytes),
                                            .source = s->tile,
                                            .destination = d.tile});
    }
    // The kernel gets the 4-byte word count, its quotient by 6 and the remainder.
    const std::uint64_t words = bytes / 4;
    compute.commands.push_back(make_kernel_command(KernelCommand{
        .inputs = {d.tensor, s->tensor},
        .arguments = {static_cast<std::uint32_t>(words), static_cast<std::uint32_t>(words / 6),
                      static_cast<std::uint32_t>(words % 6)},
        .key = keys.get(d.rows, d.columns),
        .output = d.tensor,
        .metadata = detail::shard_metadata("row-sharded residual add", d.row_start, d.rows, d.columns),
        .tile = d.tile,
    }));
  }

  schedule.phases.emplace_back(std::move(exchange));
  schedule.phases.emplace_back(std::move(compute));
  // Returns the destination placements unchanged, since the sum overwrites them in place.
  return {destination.begin(), destination.end()};
}

}  // namespace ipu_compiler::rowwise
