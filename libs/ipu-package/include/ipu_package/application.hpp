// Application: the in-memory form of a packaged program for the ipu21 tile
// memory map: tile images over content-addressed blobs, host bindings, the
// host exchange description, entry points and device configuration writes.
// The graph packager fills it, the package file writer and reader convert it,
// and the device runner loads it. It is a plain value that owns all its parts;
// copies share nothing.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_package/binding.hpp"
#include "ipu_package/digest.hpp"
#include "ipu_package/host_exchange.hpp"
#include "ipu_package/tile_image.hpp"

namespace ipu_package {

// Uncompressed bytes (any length, possibly empty) and their SHA-256.
struct Blob {
  std::vector<std::uint8_t> bytes;
  Digest digest{};

  friend bool operator==(const Blob&, const Blob&) = default;
};

struct EntryPoint {
  std::string name;
  std::uint32_t entry_word = 0;      // carried unchanged
  std::uint32_t external_syncs = 0;  // 0: none

  friend bool operator==(const EntryPoint&, const EntryPoint&) = default;
};

// A device register write applied after loading.
struct ConfigWrite {
  std::uint32_t address = 0;  // a multiple of 4, unique within the application
  std::uint32_t value = 0;

  friend bool operator==(const ConfigWrite&, const ConfigWrite&) = default;
};

class Application {
 public:
  static constexpr std::string_view kDefaultCompiler = "0.1.0";

  // The new application: compiler "0.1.0", no blobs, tiles, bindings, entry
  // points or configuration writes, and an empty host exchange.
  Application() = default;

  // Fields in file and digest order (the blobs, second, are reached through
  // blobs(), add_blob and insert_blob so that the digest index stays in step).
  std::string compiler{kDefaultCompiler};
  std::vector<TileImage> tiles;  // one per physical tile
  std::vector<Binding> inputs;   // streamed to the device per invocation
  std::vector<Binding> outputs;  // streamed back per invocation
  std::vector<Binding> weights;  // written once before the invocations
  HostExchange host_exchange;
  std::vector<EntryPoint> entry_points;
  std::vector<ConfigWrite> config_writes;

  // The blobs in index order; no two share a digest.
  const std::vector<Blob>& blobs() const noexcept { return blobs_; }

  // Stores bytes by content: the index of the blob with the same SHA-256 when
  // there is one (the given bytes are dropped), else the index of a new blob.
  std::uint64_t add_blob(std::vector<std::uint8_t> bytes);

  // Appends a blob whose digest the caller has computed from its bytes (the
  // file reader, which checks it against the stored one). Returns its index,
  // or no value, leaving the application unchanged, when a blob with that
  // digest is already stored.
  std::optional<std::uint64_t> insert_blob(Blob blob);

  // The flat memory image of the first tile image of this physical tile: the
  // bytes from its lowest segment address to its highest segment end, zero
  // where no segment's file bytes fall. Throws PackageError::Invalid ("unknown
  // tile {}", "tile has no loadable segments", or "invalid segment on tile {}"
  // for a segment that reaches outside its blob).
  std::vector<std::uint8_t> tile_image(std::uint32_t physical_tile) const;

  // Checks that the application is consistent and fits the ipu21 window;
  // throws PackageError::Invalid naming the first rule that fails.
  void validate() const;

  // The SHA-256 of the application's canonical byte stream: every field,
  // blobs by their digests only.
  Digest build_digest() const;

  // Writes the application as a package file: validates it first (nothing is
  // written when that fails), then stores one Cap'n Proto message, blobs
  // zstd-compressed where that is strictly shorter, with the build digest.
  // The file is replaced whole through a temporary file beside it; on any
  // failure the named file is left as it was. Throws PackageError (Invalid
  // from validation, Io, Capnp).
  void write(const std::filesystem::path& path) const;

  // Reads a package file: header, blobs checked against their digests,
  // every text checked as UTF-8, validation, and the stored build digest
  // checked against the recomputed one. The digest index is rebuilt.
  // Throws PackageError (Io, Capnp, Utf8, SchemaEnum, Invalid).
  static Application read(const std::filesystem::path& path);

  // The bytes that write() stores, and the reading of such bytes from memory.
  std::vector<std::uint8_t> encode() const;
  static Application decode(std::span<const std::uint8_t> bytes);
  // decode with a further bound on the bytes compressed blobs may unpack to
  // (the fuzzer's memory limit).
  static Application decode(std::span<const std::uint8_t> bytes, std::uint64_t unpacked_limit);

  friend bool operator==(const Application& a, const Application& b) {
    return a.compiler == b.compiler && a.blobs_ == b.blobs_ && a.tiles == b.tiles && a.inputs == b.inputs &&
           a.outputs == b.outputs && a.weights == b.weights && a.host_exchange == b.host_exchange &&
           a.entry_points == b.entry_points && a.config_writes == b.config_writes;
  }

 private:
  std::vector<Blob> blobs_;
  absl::flat_hash_map<Digest, std::uint64_t> digest_index_;
};

// Checks one direction's batch ends of a host call against its transfer
// count; label is "input" or "output". Throws PackageError::Invalid.
void validate_host_batch_ends(std::string_view call_name, std::string_view label,
                              const std::vector<std::uint32_t>& ends, std::uint64_t transfer_count);

}  // namespace ipu_package
