// The build digest: SHA-256 over a canonical little-endian byte stream of the
// whole application. Blob contents enter through their own digests; the
// optional host-call batches and entry-point external syncs enter only when
// present, behind fixed labels.
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_package/application.hpp"
#include "ipu_package/package_format.hpp"

namespace ipu_package {
namespace {

// Every list is preceded by its element count as a u64, and the fields follow in a fixed order.
// Reordering any update here changes every digest.
void hash_tiles(Sha256& hasher, const std::vector<TileImage>& tiles) {
  hasher.update_u64(tiles.size());
  for (const TileImage& tile : tiles) {
    hasher.update_u32(tile.physical_tile);
    hasher.update_u32(tile.first_loader_word);
    hasher.update_u32(tile.second_loader_word);
    hasher.update_u32(tile.third_loader_word);
    hasher.update_u64(tile.segments.size());
    for (const Segment& segment : tile.segments) {
      hasher.update_u32(segment.address);
      hasher.update_u32(segment.memory_size);
      hasher.update_u64(segment.blob_index);
      hasher.update_u64(segment.blob_offset);
      hasher.update_u32(segment.file_size);
      hasher.update_u32(segment.flags);
    }
  }
}

void hash_bindings(Sha256& hasher, const std::vector<Binding>& bindings) {
  hasher.update_u64(bindings.size());
  for (const Binding& binding : bindings) {
    hash_string(hasher, binding.name);
    hash_string(hasher, binding.element_type);
    hasher.update_u64(binding.shape.size());
    // The shape count comes first, then each dimension as a u32.
    for (std::uint32_t dimension : binding.shape) hasher.update_u32(dimension);
    hasher.update_u64(binding.slices.size());
    for (const HostSlice& slice : binding.slices) {
      hasher.update_u32(slice.physical_tile);
      hasher.update_u32(slice.tile_address);
      hasher.update_u64(slice.host_offset);
      hasher.update_u64(slice.length);
    }
  }
}

void hash_transfers(Sha256& hasher, const std::vector<HostTransfer>& transfers) {
  hasher.update_u64(transfers.size());
  for (const HostTransfer& transfer : transfers) {
    hasher.update_u32(transfer.page_id);
    hasher.update_u64(transfer.length);
    hasher.update_u64(transfer.host_offset);
    hasher.update_u64(transfer.page_offset);
  }
}

void hash_u32_list(Sha256& hasher, const std::vector<std::uint32_t>& values) {
  hasher.update_u64(values.size());
  for (std::uint32_t value : values) hasher.update_u32(value);
}

void hash_host_call(Sha256& hasher, const HostCall& call) {
  hash_string(hasher, call.name);
  hasher.update_u32(call.command_word);
  hasher.update_u32(call.phases);
  hasher.update_u32(call.invocations);
  hash_transfers(hasher, call.input_transfers);
  hash_transfers(hasher, call.output_transfers);
  // The "host-batches" label and both lists are hashed only when either list is nonempty. A call
  // with both lists empty contributes no bytes for them.
  if (!call.input_batch_ends.empty() || !call.output_batch_ends.empty()) {
    // The label goes in through update without a length prefix, unlike hash_string.
    hasher.update(std::string_view("host-batches"));
    hash_u32_list(hasher, call.input_batch_ends);
    hash_u32_list(hasher, call.output_batch_ends);
  }
}

void hash_host_exchange(Sha256& hasher, const HostExchange& exchange) {
  hasher.update_u32(exchange.final_mark);
  hasher.update_u32(exchange.command_page);
  hasher.update_u64(exchange.command_offset);
  hasher.update_u64(exchange.pages.size());
  for (const HostPage& page : exchange.pages) {
    hasher.update_u32(page.page_id);
    hasher.update_u64(page.size);
  }
  hash_u32_list(hasher, exchange.attached_page_ids);
  hasher.update_u64(exchange.calls.size());
  for (const HostCall& call : exchange.calls) hash_host_call(hasher, call);
}

void hash_entry_points(Sha256& hasher, const std::vector<EntryPoint>& entry_points) {
  hasher.update_u64(entry_points.size());
  for (const EntryPoint& entry : entry_points) {
    hash_string(hasher, entry.name);
    hasher.update_u32(entry.entry_word);
    // An entry with zero external syncs adds nothing for them. A nonzero count adds the
    // "external-syncs" label, then the count.
    if (entry.external_syncs != 0) {
      hasher.update(std::string_view("external-syncs"));
      hasher.update_u32(entry.external_syncs);
    }
  }
}

}  // namespace

// Format version, architecture and the tile memory window are hashed first. A change to any of
// them changes every digest.
Digest Application::build_digest() const {
  Sha256 hasher;
  hasher.update_u32(kFormatVersion);
  hash_string(hasher, kArchitecture);
  hasher.update_u32(ipu_exchange::tile_memory::kWindowStart);
  hasher.update_u32(ipu_exchange::tile_memory::kWindowBytes);
  hash_string(hasher, compiler);

  hasher.update_u64(blobs_.size());
  // Blobs enter only through their stored digests, in list order. The digest therefore depends on
  // blob order as well as on blob contents.
  for (const Blob& blob : blobs_) hasher.update(blob.digest);

  hash_tiles(hasher, tiles);
  hash_bindings(hasher, inputs);
  hash_bindings(hasher, outputs);
  hash_bindings(hasher, weights);
  hash_host_exchange(hasher, host_exchange);
  hash_entry_points(hasher, entry_points);

  // Config writes are hashed last, in list order, as address then value.
  hasher.update_u64(config_writes.size());
  for (const ConfigWrite& write : config_writes) {
    hasher.update_u32(write.address);
    hasher.update_u32(write.value);
  }
  return hasher.finish();
}

}  // namespace ipu_package
