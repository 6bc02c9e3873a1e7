// zstd blob coding, and the reader's defence against frames that claim more
// than the file can hold: the stored raw size is untrusted, so the reader
// sizes its buffer from the frame's own declared size after bounding it.
#include "blob_codec.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include "ipu_package/application.hpp"
#include "package_file_support.hpp"
#include "test_support.hpp"

namespace ipu_package {
namespace {

using detail::compress_blob;
using detail::decompress_blob;
using test_support::edit_package;
using test_support::error_of;
using test_support::valid_application;

constexpr std::uint64_t kPlenty = 1ull << 30;

// A frame that does not record its content size (streaming compression).
std::vector<std::uint8_t> frame_without_size(const std::vector<std::uint8_t>& contents) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  std::vector<std::uint8_t> frame(ZSTD_compressBound(contents.size()) + 64);
  ZSTD_inBuffer in{contents.data(), contents.size(), 0};
  ZSTD_outBuffer out{frame.data(), frame.size(), 0};
  std::size_t left = ZSTD_compressStream2(context, &out, &in, ZSTD_e_end);
  ZSTD_freeCCtx(context);
  EXPECT_EQ(left, 0u);
  frame.resize(out.pos);
  return frame;
}

// A zstd frame of `size` zero bytes made of run-length blocks, built by hand:
// a few bytes per 128 KiB, and nothing of its contents' size in memory.
std::vector<std::uint8_t> zero_run_frame(std::uint64_t size) {
  std::vector<std::uint8_t> frame = {0x28, 0xb5, 0x2f, 0xfd, 0xe0};  // magic; single segment, 8-byte size
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
  constexpr std::uint64_t kBlock = 128 << 10;
  do {
    std::uint64_t block = std::min(size, kBlock);
    size -= block;
    std::uint32_t header = (size == 0 ? 1u : 0u) | (1u << 1) | static_cast<std::uint32_t>(block << 3);
    frame.insert(frame.end(), {static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
                               static_cast<std::uint8_t>(header >> 16), 0});
  } while (size > 0);
  return frame;
}

std::string io_message(std::span<const std::uint8_t> payload, std::uint64_t raw_size, std::uint64_t budget) {
  PackageError error = error_of([&] { decompress_blob(payload, raw_size, 4, budget); });
  EXPECT_EQ(error.kind(), PackageError::Kind::Io) << error.debug();
  return error.message();
}

TEST(BlobCodec, FramesRoundTripAndTakeTheirSizeFromTheBudget) {
  std::vector<std::uint8_t> zeros(4096, 0);
  auto frame = compress_blob(zeros);
  EXPECT_LT(frame.size(), zeros.size());
  std::uint64_t budget = 10000;
  EXPECT_EQ(decompress_blob(frame, 4096, 0, budget), zeros);
  EXPECT_EQ(budget, 10000u - 4096u);
  // A raw size above the declared one is not trusted for the buffer and
  // does not matter: the frame's own size is used.
  budget = kPlenty;
  EXPECT_EQ(decompress_blob(frame, UINT64_MAX, 0, budget), zeros);
  budget = kPlenty;
  EXPECT_TRUE(decompress_blob(compress_blob({}), 0, 0, budget).empty());
  budget = kPlenty;
  EXPECT_EQ(decompress_blob(zero_run_frame(300000), 300000, 0, budget), std::vector<std::uint8_t>(300000, 0));
}

TEST(BlobCodec, RefusesFramesItCannotBound) {
  std::vector<std::uint8_t> zeros(4096, 0);
  auto frame = compress_blob(zeros);
  EXPECT_EQ(io_message(frame, 4095, kPlenty),
            "compressed blob 4 declares 4096 bytes, more than its raw size 4095");
  EXPECT_EQ(io_message(frame, 4096, 4095),
            "compressed blob 4 declares 4096 bytes, more than the application can hold");
  EXPECT_EQ(io_message(frame_without_size(zeros), 4096, kPlenty),
            "compressed blob 4 does not declare its content size");
  auto twice = frame;
  twice.insert(twice.end(), frame.begin(), frame.end());
  EXPECT_EQ(io_message(twice, 8192, kPlenty), "compressed blob 4 holds more than one zstd frame");
  std::vector<std::uint8_t> garbage = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(io_message(garbage, 100, kPlenty).rfind("compressed blob 4 is not a zstd frame: ", 0), 0u);
  // A frame whose blocks are corrupt fails to decode.
  auto corrupt = compress_blob(std::vector<std::uint8_t>(4096, 'a'));
  corrupt[corrupt.size() - 2] ^= 0xff;
  EXPECT_EQ(io_message(corrupt, 4096, kPlenty).rfind("compressed blob 4 ", 0), 0u);
}

TEST(BlobCodec, CapacityIsTheTilesMemory) {
  EXPECT_EQ(detail::blob_capacity(0), 0u);
  EXPECT_EQ(detail::blob_capacity(1472), 1472u * 0x9c000u);
  EXPECT_EQ(detail::blob_capacity(UINT64_MAX), UINT64_MAX);
}

// A small file whose blob frame claims far more than its two tiles can hold
// is refused before anything of that size is allocated, whatever its raw size.
TEST(BlobCodec, ReaderRefusesAFrameBeyondWhatTheTilesHold) {
  auto frame = zero_run_frame(100u << 20);
  auto bytes = edit_package(valid_application().encode(), [&](schema::Application::Builder root) {
    auto blob = root.getBlobs()[1];
    blob.setCompression(schema::Compression::ZSTD);
    blob.setRawSize(UINT64_MAX);
    blob.setPayload(capnp::Data::Reader(frame.data(), frame.size()));
  });
  ASSERT_LT(bytes.size(), 64u << 10);
  PackageError error = error_of([&] { Application::decode(bytes); });
  EXPECT_EQ(error.kind(), PackageError::Kind::Io);
  EXPECT_EQ(error.message(),
            "compressed blob 1 declares 104857600 bytes, more than the application can hold");
  // The caller's own limit (the fuzzer's) applies on top.
  EXPECT_EQ(error_of([&] { Application::decode(valid_application().encode(), 63); }).message(),
            "compressed blob 0 declares 64 bytes, more than the application can hold");

  auto lying_raw_size = edit_package(valid_application().encode(), [](schema::Application::Builder root) {
    root.getBlobs()[0].setRawSize(10);  // blob 0 is a compressed 64-byte blob
  });
  EXPECT_EQ(error_of([&] { Application::decode(lying_raw_size); }).message(),
            "compressed blob 0 declares 64 bytes, more than its raw size 10");
}

}  // namespace
}  // namespace ipu_package
