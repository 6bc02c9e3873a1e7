// Application validation: the rules run in a fixed order and the first one
// that fails is reported as PackageError::Invalid.
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_package/application.hpp"
#include "ipu_package/package_error.hpp"

namespace ipu_package {
namespace {

using ipu_exchange::tile_memory::kWindowEnd;
using ipu_exchange::tile_memory::kWindowStart;

using ipu_common::checked_add;

// Each write's address must be a multiple of 4 and appear only once: 0x40 and 0x104 pass, while
// 0x42, or 0x40 twice, fails. The insert into seen is the duplicate test, because its second
// member is false when the address was already present.
void validate_config_writes(const std::vector<ConfigWrite>& writes) {
  absl::flat_hash_set<std::uint32_t> seen;
  for (const ConfigWrite& write : writes) {
    if (write.address % 4 != 0 || !seen.insert(write.address).second) {
      fail_invalid("unaligned or duplicate device configuration write");
    }
  }
}

// The range [address, address + memory_size) must lie in the tile window, and its end is checked
// for 32-bit overflow first. The file bytes must fit in memory and come from an existing blob. The
// blob_index test is part of valid before blobs[segment.blob_index] is read, so an out-of-range
// index never reaches the vector. The content end is summed in 64 bits, so blob_offset 4 with
// file_size 8 needs a blob of at least 12 bytes.
void validate_segment(const Segment& segment, std::uint32_t tile, const std::vector<Blob>& blobs) {
  auto end = checked_add(segment.address, segment.memory_size);
  if (!end) fail_invalid("segment address overflow");
  bool valid = segment.address >= kWindowStart && *end <= kWindowEnd &&
               segment.file_size <= segment.memory_size && segment.blob_index < blobs.size();
  if (valid) {
    auto contents_end = checked_add<std::uint64_t>(segment.blob_offset, segment.file_size);
    valid = contents_end && *contents_end <= blobs[segment.blob_index].bytes.size();
  }
  if (!valid) fail_invalid("invalid segment on tile {}", tile);
}

// Non-empty segments sorted by start and then end; each range must not start
// before the previous one ends. Addresses are known not to overflow here.
void validate_no_overlap(const TileImage& tile) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(tile.segments.size());
  for (const Segment& segment : tile.segments) {
    // Empty segments are left out, so a zero-size segment never counts as overlapping anything.
    if (segment.memory_size != 0) ranges.emplace_back(segment.address, segment.address + segment.memory_size);
  }
  std::ranges::sort(ranges);
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [previous_start, previous_end] = ranges[i - 1];
    const auto& [next_start, next_end] = ranges[i];
    // Pairs sort by start, then by end. Touching ranges pass: [0x4c010, 0x4c020) followed by a
    // range starting at 0x4c020 has next_start equal to previous_end.
    if (next_start < previous_end) {
      fail_invalid("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}", tile.physical_tile,
                   previous_start, previous_end, next_start, next_end);
    }
  }
}

// Every segment of a tile goes through validate_segment before validate_no_overlap, and that order
// is what lets the overlap check add address and size unchecked. The returned set of physical
// tiles is what the bindings are checked against.
absl::flat_hash_set<std::uint32_t> validate_tiles(const std::vector<TileImage>& tiles,
                                                  const std::vector<Blob>& blobs) {
  absl::flat_hash_set<std::uint32_t> physical_tiles;
  for (const TileImage& tile : tiles) {
    if (!physical_tiles.insert(tile.physical_tile).second) {
      fail_invalid("duplicate physical tile {}", tile.physical_tile);
    }
    for (const Segment& segment : tile.segments) validate_segment(segment, tile.physical_tile, blobs);
    validate_no_overlap(tile);
  }
  return physical_tiles;
}

void validate_slice(const Binding& binding, const HostSlice& slice,
                    const absl::flat_hash_set<std::uint32_t>& physical_tiles) {
  // The slice length is first narrowed to 32 bits, so a length that does not fit fails here
  // instead of wrapping in the address sum.
  auto length = ipu_common::checked_cast<std::uint32_t>(slice.length);
  if (!length) fail_invalid("binding {} slice is too large", binding.name);
  auto end = checked_add(slice.tile_address, *length);
  if (!end) fail_invalid("binding address overflow");
  // A slice must land on a tile that validate_tiles has seen and stay inside the tile window.
  if (!physical_tiles.contains(slice.physical_tile) || slice.tile_address < kWindowStart ||
      *end > kWindowEnd) {
    fail_invalid("binding {} references invalid tile memory", binding.name);
  }
}

void validate_bindings(const Application& application,
                       const absl::flat_hash_set<std::uint32_t>& physical_tiles) {
  // A single name set spans inputs, outputs and weights, so a name used in two lists counts as a
  // duplicate. The views point into the application's own strings, which outlive the set.
  absl::flat_hash_set<std::string_view> names;
  for (const auto* list : {&application.inputs, &application.outputs, &application.weights}) {
    for (const Binding& binding : *list) {
      if (binding.name.empty() || !names.insert(binding.name).second) {
        fail_invalid("empty or duplicate binding {}", binding.name);
      }
      for (const HostSlice& slice : binding.slices) validate_slice(binding, slice, physical_tiles);
    }
  }
}

// Page offset + length must lie inside the page, without wrap-around.
bool fits_in_page(std::uint64_t offset, std::uint64_t length, std::uint64_t page_size) {
  // Offset 4090 with length 8 in a 4096-byte page ends at 4098 and fails; offset 4092 with length
  // 4 ends at 4096 and passes.
  auto end = checked_add(offset, length);
  return end && *end <= page_size;
}

void validate_transfers(const HostCall& call, const std::vector<HostTransfer>& transfers,
                        const absl::flat_hash_map<std::uint32_t, std::uint64_t>& page_sizes) {
  for (const HostTransfer& transfer : transfers) {
    auto page = page_sizes.find(transfer.page_id);
    // A transfer must name a page in the table; its offset and length are then checked against
    // that page's size.
    if (page == page_sizes.end()) fail_invalid("host call {} references missing page", call.name);
    if (!fits_in_page(transfer.page_offset, transfer.length, page->second)) {
      fail_invalid("host call {} exceeds page bounds", call.name);
    }
  }
}

void validate_host_exchange(const HostExchange& exchange) {
  absl::flat_hash_map<std::uint32_t, std::uint64_t> page_sizes;
  for (const HostPage& page : exchange.pages) {
    // try_emplace keeps the first size and reports a repeated page id as a failure.
    if (!page_sizes.try_emplace(page.page_id, page.size).second) fail_invalid("invalid host page table");
  }
  for (std::uint32_t id : exchange.attached_page_ids) {
    if (!page_sizes.contains(id)) fail_invalid("invalid host page table");
  }
  // With no calls, the command page and offset are never checked.
  if (exchange.calls.empty()) return;

  auto command_page = page_sizes.find(exchange.command_page);
  // The 4-byte command word at command_offset must fit inside the command page.
  if (command_page == page_sizes.end() || !fits_in_page(exchange.command_offset, 4, command_page->second)) {
    fail_invalid("invalid host startup protocol");
  }
  for (const HostCall& call : exchange.calls) {
    if (call.invocations == 0) fail_invalid("host call {} has no invocations", call.name);
    // The batch ends of each direction are checked against that direction's own transfer count.
    validate_host_batch_ends(call.name, "input", call.input_batch_ends, call.input_transfers.size());
    validate_host_batch_ends(call.name, "output", call.output_batch_ends, call.output_transfers.size());
    validate_transfers(call, call.input_transfers, page_sizes);
    validate_transfers(call, call.output_transfers, page_sizes);
  }
}

}  // namespace

void validate_host_batch_ends(std::string_view call_name, std::string_view label,
                              const std::vector<std::uint32_t>& ends, std::uint64_t transfer_count) {
  // No ends means no batching and is accepted. Otherwise the ends must rise strictly, none may
  // exceed transfer_count, and the last must equal it. With 3 transfers, {1, 3} passes, {2, 2}
  // fails at the second 2, and {1} fails as covering 1 of 3. With 0 transfers any non-empty list
  // fails.
  if (ends.empty()) return;
  std::uint32_t previous = 0;
  for (std::uint32_t end : ends) {
    if (end <= previous || end > transfer_count) {
      fail_invalid("host call {} has invalid {} batch boundary {}", call_name, label, end);
    }
    previous = end;
  }
  if (ends.back() != transfer_count) {
    fail_invalid("host call {} {} batches cover {} of {} slices", call_name, label, ends.back(),
                 transfer_count);
  }
}

// Order matters: an empty tile list is rejected before any other rule runs, and the tile check
// builds the set of physical tiles that the binding check needs.
void Application::validate() const {
  if (tiles.empty()) fail_invalid("application has no tiles");
  validate_config_writes(config_writes);
  auto physical_tiles = validate_tiles(tiles, blobs_);
  validate_bindings(*this, physical_tiles);
  validate_host_exchange(host_exchange);
}

}  // namespace ipu_package
