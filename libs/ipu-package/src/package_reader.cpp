// The package file reader: header checks, blobs decoded and checked against
// their digests, every text checked as UTF-8 and every enumerant against the
// schema, then validation and the stored build digest.
#include <capnp/serialize.h>

#include <algorithm>
#include <cstring>

#include "blob_codec.hpp"
#include "ipu_common/log.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_package/application.hpp"
#include "ipu_package/package_format.hpp"
#include "message_file.hpp"
#include "schema/application.capnp.h"
#include "utf8.hpp"

namespace ipu_package {
namespace {

// The log target for the reader's info messages.
constexpr std::string_view kTarget = "ipu_package";
// Passed to the message reader as its limit on how deeply pointers may nest.
constexpr unsigned kNestingLimit = 64;

// Every text field goes through the UTF-8 check. A malformed name fails the read instead of
// reaching the Application.
std::string text_of(capnp::Text::Reader text) { return detail::checked_utf8({text.begin(), text.size()}); }

std::span<const std::uint8_t> bytes_of(capnp::Data::Reader data) { return {data.begin(), data.size()}; }

// A stored digest of the wrong length never matches.
bool digest_equals(capnp::Data::Reader stored, const Digest& digest) {
  return stored.size() == digest.size() && std::equal(digest.begin(), digest.end(), stored.begin());
}

// Elements are converted in list order, and that order is preserved. The build digest depends on
// that order.
template <typename T, typename List, typename Convert>
std::vector<T> read_list(List list, Convert&& convert) {
  std::vector<T> out;
  out.reserve(list.size());
  for (auto element : list) out.push_back(convert(element));
  return out;
}

std::vector<std::uint32_t> read_u32_list(capnp::List<std::uint32_t>::Reader list) {
  std::vector<std::uint32_t> out;
  out.reserve(list.size());
  for (std::uint32_t value : list) out.push_back(value);
  return out;
}

// A mismatch in version, architecture or tile memory window gives the same Invalid error. The
// check runs before any blob is decoded.
void check_header(schema::Application::Reader root) {
  auto incompatible = [] { fail_invalid("incompatible package header"); };
  if (root.getFormatVersion() != kFormatVersion) incompatible();
  if (text_of(root.getArchitecture()) != kArchitecture) incompatible();
  if (root.getMemoryBase() != ipu_exchange::tile_memory::kWindowStart) incompatible();
  if (root.getMemorySize() != ipu_exchange::tile_memory::kWindowBytes) incompatible();
}

// budget is this call's own copy. Only zstd blobs are charged against it; plain payloads are
// copied as stored.
void read_blobs(Application& app, capnp::List<schema::Blob>::Reader blobs, std::uint64_t budget) {
  for (unsigned i = 0; i < blobs.size(); ++i) {
    auto blob = blobs[i];
    auto payload = bytes_of(blob.getPayload());
    std::vector<std::uint8_t> contents;
    auto compression = blob.getCompression();
    if (compression == schema::Compression::ZSTD) {
      // The index i names the blob in decode errors.
      contents = detail::decompress_blob(payload, blob.getRawSize(), i, budget);
    } else if (compression == schema::Compression::PLAIN) {
      contents.assign(payload.begin(), payload.end());
    } else {
      // A compression value outside the schema is reported with its raw number.
      throw PackageError::schema_enum(static_cast<std::uint16_t>(compression));
    }
    // The digest is taken over the decoded contents. The stored digest therefore checks the
    // payload and the decoding together.
    Digest digest = Sha256::of(contents);
    if (!digest_equals(blob.getDigest(), digest)) fail_invalid("blob digest mismatch");
    // insert_blob refuses a digest already present. Two blobs with identical contents make the
    // package invalid.
    if (!app.insert_blob(Blob{std::move(contents), digest})) fail_invalid("duplicate package blob digest");
  }
}

// Segment fields are copied as stored. Their bounds are checked later, by validate() in
// read_message.
TileImage read_tile(schema::TileImage::Reader tile) {
  return TileImage{.segments = read_list<Segment>(tile.getSegments(),
                                                  [](schema::Segment::Reader s) {
                                                    return Segment{.blob_index = s.getBlobIndex(),
                                                                   .blob_offset = s.getBlobOffset(),
                                                                   .address = s.getAddress(),
                                                                   .memory_size = s.getMemorySize(),
                                                                   .file_size = s.getFileSize(),
                                                                   .flags = s.getFlags()};
                                                  }),
                   .physical_tile = tile.getPhysicalTile(),
                   .first_loader_word = tile.getFirstLoaderWord(),
                   .second_loader_word = tile.getSecondLoaderWord(),
                   .third_loader_word = tile.getThirdLoaderWord()};
}

Binding read_binding(schema::Binding::Reader binding) {
  Binding out;
  out.name = text_of(binding.getName());
  out.element_type = text_of(binding.getElementType());
  out.shape = read_u32_list(binding.getShape());
  out.slices = read_list<HostSlice>(binding.getSlices(), [](schema::HostSlice::Reader s) {
    return HostSlice{s.getHostOffset(), s.getLength(), s.getPhysicalTile(), s.getTileAddress()};
  });
  return out;
}

std::vector<HostTransfer> read_transfers(capnp::List<schema::HostTransfer>::Reader list) {
  return read_list<HostTransfer>(list, [](schema::HostTransfer::Reader t) {
    return HostTransfer{t.getPageId(), t.getLength(), t.getHostOffset(), t.getPageOffset()};
  });
}

// Empty batch-end lists read back empty. The digest then leaves out the host-batches part, the
// same way the writer's digest did.
HostCall read_call(schema::HostCall::Reader call) {
  HostCall out;
  out.name = text_of(call.getName());
  out.command_word = call.getCommandWord();
  out.phases = call.getPhases();
  out.invocations = call.getInvocations();
  out.input_batch_ends = read_u32_list(call.getInputBatchEnds());
  out.output_batch_ends = read_u32_list(call.getOutputBatchEnds());
  out.input_transfers = read_transfers(call.getInputTransfers());
  out.output_transfers = read_transfers(call.getOutputTransfers());
  return out;
}

HostExchange read_host_exchange(schema::HostExchange::Reader exchange) {
  HostExchange out;
  out.pages = read_list<HostPage>(exchange.getPages(), [](schema::HostPage::Reader p) {
    return HostPage{p.getPageId(), p.getSize()};
  });
  out.attached_page_ids = read_u32_list(exchange.getAttachedPageIds());
  out.calls = read_list<HostCall>(exchange.getCalls(), read_call);
  out.command_offset = exchange.getCommandOffset();
  out.final_mark = exchange.getFinalMark();
  out.command_page = exchange.getCommandPage();
  return out;
}

// Blobs are read before the rest, and validate() runs on the whole application. Only after that is
// the build digest recomputed and compared, so a structurally invalid package fails before the
// digest is considered.
Application read_message(schema::Application::Reader root, std::uint64_t decompression_budget) {
  check_header(root);
  Application app;
  app.compiler = text_of(root.getCompiler());
  read_blobs(app, root.getBlobs(), decompression_budget);
  app.tiles = read_list<TileImage>(root.getTiles(), read_tile);
  app.inputs = read_list<Binding>(root.getInputs(), read_binding);
  app.outputs = read_list<Binding>(root.getOutputs(), read_binding);
  app.weights = read_list<Binding>(root.getWeights(), read_binding);
  app.host_exchange = read_host_exchange(root.getHostExchange());
  app.entry_points = read_list<EntryPoint>(root.getEntryPoints(), [](schema::EntryPoint::Reader e) {
    return EntryPoint{text_of(e.getName()), e.getEntryWord(), e.getExternalSyncs()};
  });
  app.config_writes = read_list<ConfigWrite>(root.getConfigWrites(), [](schema::ConfigWrite::Reader w) {
    return ConfigWrite{w.getAddress(), w.getValue()};
  });
  app.validate();
  // The digest is recomputed from the parsed fields. Any difference from the stored one fails the
  // read, even when validate() accepted every field.
  if (!digest_equals(root.getBuildDigest(), app.build_digest())) fail_invalid("build digest mismatch");
  return app;
}

// Reads a package from whole words; the unpacked blobs are bounded by the
// application's tile count and by `unpacked_limit`.
Application read_words(kj::ArrayPtr<const capnp::word> words, std::uint64_t unpacked_limit = UINT64_MAX) {
  ipu_common::log::info(kTarget, "reading application package");
  // Message-library exceptions become PackageError::Capnp. This includes those thrown by field
  // accessors deep inside read_message.
  Application app = detail::with_capnp_errors([&] {
    capnp::ReaderOptions options;
    // An honest reader visits each word of the message about once; the
    // margin covers lists of empty structs, which count a word per element.
    options.traversalLimitInWords = 4 * words.size() + 1024;
    options.nestingLimit = kNestingLimit;
    capnp::FlatArrayMessageReader message(words, options);
    auto root = message.getRoot<schema::Application>();
    // A crafted file may declare blobs far larger than itself; they are
    // bounded by what a valid application of its tile count can hold.
    const std::uint64_t budget = std::min(detail::blob_capacity(root.getTiles().size()), unpacked_limit);
    return read_message(root, budget);
  });
  ipu_common::log::info(
      kTarget, "application package read",
      {{"tiles", app.tiles.size()}, {"blobs", app.blobs().size()}, {"compiler", app.compiler}});
  return app;
}

}  // namespace

// read_file_words zero-pads the last word, so a file whose length is not a multiple of 8 still
// gives whole words. Everything read_words keeps is converted into owned values, so the words can
// go when this returns.
Application Application::read(const std::filesystem::path& path) {
  detail::FileWords file = detail::read_file_words(path);
  return read_words(file.words);
}

// With no caller limit, only the tile-count capacity bounds the decoded blobs.
Application Application::decode(std::span<const std::uint8_t> bytes) { return decode(bytes, UINT64_MAX); }

Application Application::decode(std::span<const std::uint8_t> bytes, std::uint64_t unpacked_limit) {
  // The span has no alignment guarantee, so the bytes are copied into a zeroed word array. For
  // example, 13 bytes round up to 2 words, with the last 3 bytes zero.
  auto words = kj::heapArray<capnp::word>((bytes.size() + sizeof(capnp::word) - 1) / sizeof(capnp::word));
  auto* out = reinterpret_cast<std::uint8_t*>(words.begin());
  std::memset(out, 0, words.size() * sizeof(capnp::word));
  // The guard keeps the data pointer of an empty span away from memcpy.
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return read_words(words, unpacked_limit);
}

}  // namespace ipu_package
