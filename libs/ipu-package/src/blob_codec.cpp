// One-shot zstd compression and bounded one-shot decompression of blobs.
#include "blob_codec.hpp"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>
#include <new>

#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_package/package_error.hpp"

namespace ipu_package::detail {

using ipu_exchange::tile_memory::kWindowBytes;

// The worst-case frame size comes from ZSTD_compressBound. One-shot compression into a buffer of
// that size therefore never runs short of room. Level 3 is the level that the header's description
// of the writer names.
std::vector<std::uint8_t> compress_blob(std::span<const std::uint8_t> contents) {
  std::vector<std::uint8_t> frame(ZSTD_compressBound(contents.size()));
  std::size_t size = ZSTD_compress(frame.data(), frame.size(), contents.data(), contents.size(), 3);
  if (ZSTD_isError(size))
    throw PackageError::io(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(size)));
  frame.resize(size);
  // The frame is held until write_blobs copies it into the message. Shrinking returns the unused
  // part of the bound before then.
  frame.shrink_to_fit();
  return frame;
}

std::uint64_t blob_capacity(std::uint64_t tile_count) {
  // The product saturates instead of wrapping. If tile_count * kWindowBytes would exceed 64 bits,
  // the result is UINT64_MAX. A huge tile count therefore never turns into a small wrapped
  // capacity.
  return tile_count > UINT64_MAX / kWindowBytes ? UINT64_MAX : tile_count * kWindowBytes;
}

void check_blob_capacity(std::uint64_t blob_bytes, std::uint64_t tile_count) {
  if (blob_bytes > blob_capacity(tile_count)) {
    fail_invalid("application blobs hold {} bytes, more than its {} tiles can hold ({} bytes)", blob_bytes,
                 tile_count, blob_capacity(tile_count));
  }
}

std::vector<std::uint8_t> decompress_blob(std::span<const std::uint8_t> payload, std::uint64_t raw_size,
                                          std::size_t index, std::uint64_t& budget) {
  auto fail = [&](std::string_view why) {
    return PackageError::io(fmt::format("compressed blob {} {}", index, why));
  };
  // ZSTD_findFrameCompressedSize measures only the first frame. Comparing that size with the
  // payload length rejects concatenated frames and trailing bytes. ZSTD_decompress would otherwise
  // decode those extra frames too.
  std::size_t frame_size = ZSTD_findFrameCompressedSize(payload.data(), payload.size());
  if (ZSTD_isError(frame_size))
    throw fail(fmt::format("is not a zstd frame: {}", ZSTD_getErrorName(frame_size)));
  if (frame_size != payload.size()) throw fail("holds more than one zstd frame");
  unsigned long long declared = ZSTD_getFrameContentSize(payload.data(), payload.size());
  // The output buffer is sized from the declared count. A frame that declares no size, or a header
  // that cannot be read, leaves nothing to bound the allocation, so both sentinels are refused.
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN || declared == ZSTD_CONTENTSIZE_ERROR) {
    throw fail("does not declare its content size");
  }
  if (declared > raw_size)
    throw fail(fmt::format("declares {} bytes, more than its raw size {}", declared, raw_size));
  if (declared > budget) {
    throw fail(fmt::format("declares {} bytes, more than the application can hold", declared));
  }
  // The budget is passed by reference and shared by every zstd blob of one read. Each blob's
  // declared size is charged before anything is allocated. For example, with a budget of 100,
  // frames declaring 60 and then 50 fail on the second.
  budget -= declared;

  std::vector<std::uint8_t> contents;
  // A declaration within budget may still be too large to allocate. That failure becomes a
  // PackageError instead of escaping as std::bad_alloc.
  try {
    contents.resize(declared);
  } catch (const std::bad_alloc&) {
    throw fail(fmt::format("declares {} bytes, more than can be allocated", declared));
  }
  std::size_t size = ZSTD_decompress(contents.data(), contents.size(), payload.data(), payload.size());
  if (ZSTD_isError(size)) throw fail(fmt::format("does not decode: {}", ZSTD_getErrorName(size)));
  // zstd checks the decoded length against the declared one; keep the
  // result whole even so.
  contents.resize(size);
  return contents;
}

}  // namespace ipu_package::detail
