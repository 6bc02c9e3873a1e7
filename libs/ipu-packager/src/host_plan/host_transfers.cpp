/*
 * Turns host bindings into per-tile transfer chunks and groups them into batches.
 * collect_host_bindings cuts each slice into chunks of at most kHostSlotBytes and gives each chunk
 * a file offset from a running base that advances by each binding's extent. batch_host_transfers
 * counting-sorts the chunks by tile, then repeatedly takes the front chunk of every tile that
 * still has one. Each batch therefore holds at most one chunk per tile, moved through that tile's
 * slot in the host data page. Any overflowing offset raises RuntimeError with a fixed message.
 */
#include "ipu_runtime/host_plan/host_transfers.hpp"

#include <algorithm>

#include "ipu_common/checked.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/host_plan/host_addresses.hpp"

namespace ipu_runtime {
namespace {

// Largest slot whose page offset (slot x 4096) still fits in 32 bits.
constexpr std::uint32_t kSlotLimit = 0x100000;

// Unwraps a checked arithmetic result and throws RuntimeError with `message` when the result is
// empty, which means the operation overflowed.
template <typename T>
T checked_or_fail(std::optional<T> value, const char* message) {
  if (!value) throw RuntimeError::message(message);
  return *value;
}

// Appends the chunks of one slice.
void cut_slice(const ipu_package::HostSlice& slice, HostTransferDirection direction, std::uint64_t data_base,
               std::vector<HostTransferChunk>& out) {
  const auto length = narrow<std::uint32_t>(slice.length);
  // A zero-length slice produces no chunk.
  if (length == 0) return;
  const auto tile = narrow<std::uint16_t>(slice.physical_tile);
  std::uint32_t tile_address = slice.tile_address;
  std::uint64_t data_offset = checked_or_fail(ipu_common::checked_add(slice.host_offset, data_base),
                                              "host transfer file range overflow");
  std::uint32_t remaining = length;
  // A slice of two and a half slots becomes chunks of one slot, one slot and half a slot. The tile
  // address and file offset each advance by the chunk size, and both are checked for overflow.
  while (remaining > 0) {
    const std::uint32_t bytes = std::min(remaining, kHostSlotBytes);
    out.push_back(HostTransferChunk{tile_address, bytes, tile, direction, data_offset});
    tile_address =
        checked_or_fail(ipu_common::checked_add(tile_address, bytes), "host transfer tile range overflow");
    data_offset = checked_or_fail(ipu_common::checked_add<std::uint64_t>(data_offset, bytes),
                                  "host transfer file range overflow");
    remaining -= bytes;
  }
}

// The largest slice end of a binding (0 without slices).
std::uint64_t binding_extent(const ipu_package::Binding& binding) {
  std::uint64_t extent = 0;
  // The extent is the largest end, not the sum of lengths, so overlapping slices do not enlarge
  // the file range.
  for (const ipu_package::HostSlice& slice : binding.slices) {
    const std::uint64_t end = checked_or_fail(ipu_common::checked_add(slice.host_offset, slice.length),
                                              "host binding size overflow");
    extent = std::max(extent, end);
  }
  return extent;
}

// The page offset of a tile's slot.
std::uint32_t slot_page_offset(const TileSlotMap& slots, std::uint16_t tile) {
  // Every tile that owns a chunk must have a slot; a missing one fails here.
  const auto found = slots.find(tile);
  if (found == slots.end()) fail("host transfer tile has no buffer slot");
  // The page offset is the slot times kHostSlotBytes, so slots at or above kSlotLimit would not
  // fit in 32 bits.
  if (found->second >= kSlotLimit) fail("host buffer slot offset overflow");
  const std::uint32_t page_offset = found->second * kHostSlotBytes;
  // The batch adds kHostSlotBytes to this offset, so the last page below the 32-bit limit is
  // rejected as well.
  if (page_offset == 0xFFFFF000u) fail("host packet offset overflow");
  return page_offset;
}

}  // namespace

std::string_view debug_string(HostTransferDirection direction) noexcept {
  return direction == HostTransferDirection::ToTile ? "ToTile" : "ToHost";
}

std::ostream& operator<<(std::ostream& out, HostTransferDirection direction) {
  return out << debug_string(direction);
}

// `data_base` is read and updated. Each binding's slices are offset by the base as it stood before
// that binding, and the base then grows by that binding's extent.
std::vector<HostTransferChunk> collect_host_bindings(std::span<const ipu_package::Binding> bindings,
                                                     HostTransferDirection direction,
                                                     std::uint64_t& data_base) {
  std::vector<HostTransferChunk> chunks;
  for (const ipu_package::Binding& binding : bindings) {
    for (const ipu_package::HostSlice& slice : binding.slices) cut_slice(slice, direction, data_base, chunks);
    data_base = checked_or_fail(ipu_common::checked_add(data_base, binding_extent(binding)),
                                "host binding file range overflow");
  }
  return chunks;
}

HostTransferBatches batch_host_transfers(std::vector<HostTransferChunk> chunks, const TileSlotMap& slots) {
  struct TileQueue {
    std::size_t next;  // index of the front chunk
    std::size_t end;
    std::uint32_t page_offset;
  };
  // Chunks of one tile become contiguous, tiles ascending, collection order
  // kept inside a tile (a counting sort by tile).
  std::vector<std::size_t> starts(std::size_t{1} << 16, 0);
  // Counts the chunks of each tile, with one counter for every possible 16-bit tile.
  for (const HostTransferChunk& chunk : chunks) ++starts[chunk.physical_tile];
  std::vector<TileQueue> queues;
  std::size_t position = 0;
  // Turns the counts into start positions and opens one queue per tile that has chunks, in
  // ascending tile order. A tile without a slot fails here.
  for (std::size_t tile = 0; tile < starts.size(); ++tile) {
    const std::size_t count = starts[tile];
    if (count == 0) continue;
    queues.push_back(
        TileQueue{position, position + count, slot_page_offset(slots, static_cast<std::uint16_t>(tile))});
    starts[tile] = position;
    position += count;
  }
  std::vector<HostTransferChunk> sorted(chunks.size());
  // Places each chunk at its tile's next position, keeping collection order. Tiles [5, 2, 5] give
  // starts 2→0 and 5→1, so the sorted order is [2, 5, 5].
  for (const HostTransferChunk& chunk : chunks) sorted[starts[chunk.physical_tile]++] = chunk;
  chunks = std::move(sorted);

  HostTransferBatches out;
  out.transfers.reserve(chunks.size());
  // Each round takes the front chunk of every remaining queue, so the number of batches equals the
  // largest chunk count of any one tile.
  while (!queues.empty()) {
    StaticHostPhase phase;
    phase.transfers.reserve(queues.size());
    for (TileQueue& queue : queues) {
      const HostTransferChunk& chunk = chunks[queue.next++];
      // The package transfer moves bytes between the file offset and the tile's slot in the data
      // page. The static transfer records the slot offset plus kHostSlotBytes as its host offset.
      out.transfers.push_back(
          ipu_package::HostTransfer{kHostDataPageId, chunk.bytes, chunk.data_offset, queue.page_offset});
      phase.transfers.push_back(StaticHostTransfer{std::nullopt, chunk.tile_address,
                                                   queue.page_offset + kHostSlotBytes, chunk.bytes,
                                                   chunk.physical_tile, chunk.direction});
    }
    out.phases.push_back(std::move(phase));
    // Holds the running transfer count, so batch k covers transfers [batch_ends[k−1],
    // batch_ends[k]).
    out.batch_ends.push_back(narrow<std::uint32_t>(out.transfers.size()));
    // Drops the tiles whose chunks are used up; the remaining queues keep ascending tile order.
    std::erase_if(queues, [](const TileQueue& queue) { return queue.next == queue.end; });
  }
  return out;
}

}  // namespace ipu_runtime
