// The package file writer: a validated application as one Cap'n Proto message
// with root Application, blobs zstd-compressed where that saves space, and the
// build digest last.
#include <capnp/message.h>
#include <capnp/serialize.h>

#include <cstring>

#include "blob_codec.hpp"
#include "ipu_common/log.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_package/application.hpp"
#include "ipu_package/package_format.hpp"
#include "message_file.hpp"
#include "schema/application.capnp.h"

namespace ipu_package {
namespace {

// The same log target as the reader's.
constexpr std::string_view kTarget = "ipu_package";
// The message builder's first segment, in words; later ones grow as the
// library's default allocation does.
constexpr unsigned kFirstSegmentWords = 1024;

// The bytes are viewed, not copied here. The message library copies them when the field is set.
capnp::Data::Reader data_of(std::span<const std::uint8_t> bytes) { return {bytes.data(), bytes.size()}; }

// The list must already hold values.size() elements. Every caller inits the list with exactly that
// size.
template <typename List, typename T, typename Fill>
void fill_list(List list, const std::vector<T>& values, Fill&& fill) {
  for (unsigned i = 0; i < values.size(); ++i) fill(list[i], values[i]);
}

void set_u32_list(capnp::List<std::uint32_t>::Builder list, const std::vector<std::uint32_t>& values) {
  for (unsigned i = 0; i < values.size(); ++i) list.set(i, values[i]);
}

// Each blob's payload: its zstd frame when strictly shorter, else its bytes.
// Frames are made on the thread pool; the events follow in blob order.
void write_blobs(capnp::List<schema::Blob>::Builder list, const std::vector<Blob>& blobs) {
  // Every blob is compressed, even if it ends up stored plain. Results come back indexed by blob,
  // so frames[i] belongs to blobs[i] whatever order the threads finish in.
  auto frames = ipu_common::parallel_map_ordered(
      blobs.size(), [&](std::size_t i) { return detail::compress_blob(blobs[i].bytes); });
  for (unsigned i = 0; i < blobs.size(); ++i) {
    const Blob& blob = blobs[i];
    auto out = list[i];
    out.setDigest(data_of(blob.digest));
    out.setRawSize(blob.bytes.size());
    ipu_common::log::debug(
        kTarget, "encoded package blob",
        {{"blob", i}, {"raw_bytes", blob.bytes.size()}, {"compressed_bytes", frames[i].size()}});
    // The comparison is strict. For example, 100 raw bytes with a 100-byte frame are stored PLAIN.
    bool compressed = frames[i].size() < blob.bytes.size();
    out.setCompression(compressed ? schema::Compression::ZSTD : schema::Compression::PLAIN);
    out.setPayload(data_of(compressed ? frames[i] : blob.bytes));
    // setPayload has copied the bytes into the message. Swapping in an empty vector frees this
    // frame now rather than when write_blobs returns.
    std::vector<std::uint8_t>().swap(frames[i]);
  }
}

void write_tile(schema::TileImage::Builder out, const TileImage& tile) {
  out.setPhysicalTile(tile.physical_tile);
  out.setFirstLoaderWord(tile.first_loader_word);
  out.setSecondLoaderWord(tile.second_loader_word);
  out.setThirdLoaderWord(tile.third_loader_word);
  fill_list(out.initSegments(tile.segments.size()), tile.segments, [](auto seg, const Segment& segment) {
    seg.setAddress(segment.address);
    seg.setMemorySize(segment.memory_size);
    // Validation bounds the index by the blob count, which fits 32 bits in
    // any message; the file keeps the low 32 bits.
    seg.setBlobIndex(static_cast<std::uint32_t>(segment.blob_index));
    seg.setFileSize(segment.file_size);
    seg.setBlobOffset(segment.blob_offset);
    seg.setFlags(segment.flags);
  });
}

void write_bindings(capnp::List<schema::Binding>::Builder list, const std::vector<Binding>& bindings) {
  fill_list(list, bindings, [](auto out, const Binding& binding) {
    out.setName(binding.name);
    out.setElementType(binding.element_type);
    set_u32_list(out.initShape(binding.shape.size()), binding.shape);
    fill_list(out.initSlices(binding.slices.size()), binding.slices, [](auto s, const HostSlice& slice) {
      s.setPhysicalTile(slice.physical_tile);
      s.setTileAddress(slice.tile_address);
      s.setHostOffset(slice.host_offset);
      s.setLength(slice.length);
    });
  });
}

void write_transfers(capnp::List<schema::HostTransfer>::Builder list,
                     const std::vector<HostTransfer>& transfers) {
  fill_list(list, transfers, [](auto out, const HostTransfer& transfer) {
    out.setPageId(transfer.page_id);
    out.setLength(transfer.length);
    out.setHostOffset(transfer.host_offset);
    out.setPageOffset(transfer.page_offset);
  });
}

void write_host_exchange(schema::HostExchange::Builder out, const HostExchange& exchange) {
  out.setFinalMark(exchange.final_mark);
  out.setCommandPage(exchange.command_page);
  out.setCommandOffset(exchange.command_offset);
  fill_list(out.initPages(exchange.pages.size()), exchange.pages, [](auto p, const HostPage& page) {
    p.setPageId(page.page_id);
    p.setSize(page.size);
  });
  set_u32_list(out.initAttachedPageIds(exchange.attached_page_ids.size()), exchange.attached_page_ids);
  fill_list(out.initCalls(exchange.calls.size()), exchange.calls, [](auto c, const HostCall& call) {
    c.setName(call.name);
    c.setCommandWord(call.command_word);
    c.setPhases(call.phases);
    c.setInvocations(call.invocations);
    set_u32_list(c.initInputBatchEnds(call.input_batch_ends.size()), call.input_batch_ends);
    set_u32_list(c.initOutputBatchEnds(call.output_batch_ends.size()), call.output_batch_ends);
    write_transfers(c.initInputTransfers(call.input_transfers.size()), call.input_transfers);
    write_transfers(c.initOutputTransfers(call.output_transfers.size()), call.output_transfers);
  });
}

// Validates the application and builds its message; returns the build digest.
Digest build_message(const Application& app, capnp::MessageBuilder& message) {
  // Validation and the capacity check both run before the root is initialised. A refused
  // application leaves the message empty.
  app.validate();
  std::uint64_t blob_bytes = 0;
  for (const Blob& blob : app.blobs()) blob_bytes += blob.bytes.size();
  // The sum of raw blob sizes must fit the tile count times kWindowBytes. The reader charges zstd
  // blobs against that same bound, so anything written here passes its budget.
  detail::check_blob_capacity(blob_bytes, app.tiles.size());
  ipu_common::log::info(kTarget, "writing application package",
                        {{"tiles", app.tiles.size()}, {"blobs", app.blobs().size()}});
  return detail::with_capnp_errors([&] {
    auto root = message.initRoot<schema::Application>();
    root.setFormatVersion(kFormatVersion);
    root.setMemoryBase(ipu_exchange::tile_memory::kWindowStart);
    root.setMemorySize(ipu_exchange::tile_memory::kWindowBytes);
    root.setCompiler(app.compiler);
    root.setArchitecture(std::string(kArchitecture));
    write_blobs(root.initBlobs(app.blobs().size()), app.blobs());
    fill_list(root.initTiles(app.tiles.size()), app.tiles, write_tile);
    write_bindings(root.initInputs(app.inputs.size()), app.inputs);
    write_bindings(root.initOutputs(app.outputs.size()), app.outputs);
    write_bindings(root.initWeights(app.weights.size()), app.weights);
    write_host_exchange(root.initHostExchange(), app.host_exchange);
    fill_list(root.initEntryPoints(app.entry_points.size()), app.entry_points,
              [](auto e, const EntryPoint& entry) {
                e.setName(entry.name);
                e.setEntryWord(entry.entry_word);
                e.setExternalSyncs(entry.external_syncs);
              });
    fill_list(root.initConfigWrites(app.config_writes.size()), app.config_writes,
              [](auto w, const ConfigWrite& write) {
                w.setAddress(write.address);
                w.setValue(write.value);
              });
    // The digest is computed from the in-memory application and set last. The reader recomputes it
    // from the parsed message, so the two must agree field for field.
    Digest digest = app.build_digest();
    root.setBuildDigest(data_of(digest));
    return digest;
  });
}

}  // namespace

// The message is fully built before the file is touched. A validation or encoding failure
// therefore leaves the file as it was.
void Application::write(const std::filesystem::path& path) const {
  capnp::MallocMessageBuilder message(kFirstSegmentWords);
  Digest digest = build_message(*this, message);
  detail::write_message_file(path, message);
  ipu_common::log::info(kTarget, "application package written", {{"digest", hex_digest(digest)}});
}

// This builds the same message as write() and flattens it with messageToFlatArray into the
// unpacked framing that decode() reads. The digest returned by build_message is not used here.
std::vector<std::uint8_t> Application::encode() const {
  capnp::MallocMessageBuilder message(kFirstSegmentWords);
  build_message(*this, message);
  return detail::with_capnp_errors([&] {
    kj::Array<capnp::word> words = capnp::messageToFlatArray(message);
    auto bytes = words.asBytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  });
}

}  // namespace ipu_package
