// zstd coding of package blobs. The writer stores a blob as one zstd frame
// (level 3) when that is strictly shorter than its contents; the reader
// decodes a frame into a buffer of the size the frame itself declares, after
// checking that size against the blob's stored raw size and against what the
// whole file can plausibly hold, so a crafted file cannot make it allocate
// more than a bounded multiple of its own size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ipu_package::detail {

// The contents compressed into one zstd frame at level 3. Failure gives
// PackageError::Io.
std::vector<std::uint8_t> compress_blob(std::span<const std::uint8_t> contents);

// The bytes that the compressed blobs of one file may expand to in all: 128
// times the file's size, and at least 64 MiB.
std::uint64_t decompression_budget(std::size_t file_bytes);

// Decodes one zstd frame holding blob `index`. The frame must declare its
// content size, that size must not exceed raw_size nor the remaining budget
// (which it is taken from), and the payload must hold exactly one frame; any
// failure gives PackageError::Io.
std::vector<std::uint8_t> decompress_blob(std::span<const std::uint8_t> payload, std::uint64_t raw_size,
                                          std::size_t index, std::uint64_t& budget);

}  // namespace ipu_package::detail
