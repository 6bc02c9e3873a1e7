// zstd coding of package blobs. The writer stores a blob as one zstd frame
// (level 3) when that is strictly shorter than its contents; the reader
// decodes a frame into a buffer of the size the frame itself declares, after
// checking that size against the blob's stored raw size and against what a
// valid application can hold: its blobs only feed tile images, so together
// they hold at most its tile count times the tile memory size. The writer
// refuses an application beyond that bound, so whatever it writes reads back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ipu_package::detail {

// The contents compressed into one zstd frame at level 3. Failure gives
// PackageError::Io.
std::vector<std::uint8_t> compress_blob(std::span<const std::uint8_t> contents);

// The blob bytes an application of `tile_count` tiles can hold: the tile
// count times the tile memory size (saturating).
std::uint64_t blob_capacity(std::uint64_t tile_count);

// Refuses (PackageError::Invalid "application blobs hold {} bytes, more than
// its {} tiles can hold ({} bytes)") an application whose blobs exceed
// blob_capacity of its tile count.
void check_blob_capacity(std::uint64_t blob_bytes, std::uint64_t tile_count);

// Decodes one zstd frame holding blob `index`. The frame must declare its
// content size, that size must not exceed raw_size nor the remaining budget
// (which it is taken from), and the payload must hold exactly one frame; any
// failure gives PackageError::Io ("... more than the application can hold"
// beyond the budget).
std::vector<std::uint8_t> decompress_blob(std::span<const std::uint8_t> payload, std::uint64_t raw_size,
                                          std::size_t index, std::uint64_t& budget);

}  // namespace ipu_package::detail
