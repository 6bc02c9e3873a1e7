/*
 * Tests how host bindings are cut into transfer chunks and how those chunks are dealt into
 * batches. collect_host_bindings lays bindings back to back from a running base and cuts each
 * slice into chunks of at most 4096 bytes, with tile and file offsets advancing together.
 * batch_host_transfers then puts at most one chunk per tile into each batch and turns each tile's
 * buffer slot into host and page offsets. The failure tables fix which overflow or missing-slot
 * message each bad input raises.
 */
#include "ipu_runtime/host_plan/host_transfers.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "host_plan_fixture.hpp"

namespace ipu_runtime {
namespace {

using test::binding;
using test::slice;
using test::thrown_error_text;

constexpr auto kToTile = HostTransferDirection::ToTile;
constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();

// 10000 bytes cut into 4096, 4096 and 1808 bytes. The file offsets start at base 0x1000 plus host
// offset 0x300 and step by 0x1000.
TEST(CollectHostBindings, CutsSlicesIntoChunksThatAdvanceTogether) {
  const std::vector bindings = {binding("w", {slice(0x300, 10000, 7, 0x60000)})};
  std::uint64_t base = 0x1000;
  const auto chunks = collect_host_bindings(bindings, kToTile, base);
  const std::vector<HostTransferChunk> expected = {
      {0x60000, 4096, 7, kToTile, 0x1300},
      {0x61000, 4096, 7, kToTile, 0x2300},
      {0x62000, 1808, 7, kToTile, 0x3300},
  };
  EXPECT_EQ(chunks, expected);
  // The base grows by the binding's extent, which is its largest slice end, 0x300 + 10000.
  EXPECT_EQ(base, 0x1000 + 0x300 + 10000);

  // One chunk per batch, in order.
  const auto batches = batch_host_transfers(chunks, {{7, 0}});
  ASSERT_EQ(batches.phases.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    ASSERT_EQ(batches.phases[k].transfers.size(), 1u);
    EXPECT_EQ(batches.phases[k].transfers[0].tile_address, expected[k].tile_address);
    // The host-call transfer carries the chunk's file offset.
    EXPECT_EQ(batches.transfers[k].host_offset, expected[k].data_offset);
  }
  // Batch ends are running transfer counts, so the last one equals the total of 3.
  EXPECT_EQ(batches.batch_ends, (std::vector<std::uint32_t>{1, 2, 3}));
}

TEST(CollectHostBindings, BindingsLieBackToBackByTheirLargestSliceEnd) {
  // Extent 100 (the empty slice counts), so the next binding starts at 100.
  const std::vector bindings = {binding("a", {slice(0, 8, 1, 0x60000), slice(100, 0, 1, 0x60100)}),
                                binding("b", {slice(4, 8, 2, 0x60000)}), binding("empty", {})};
  std::uint64_t base = 0;
  const auto chunks = collect_host_bindings(bindings, HostTransferDirection::ToHost, base);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].data_offset, 0u);
  // Binding b starts at base 100, and its slice's offset of 4 puts its chunk at 104. Its extent of
  // 12 leaves the base at 112. The empty slice and the empty binding produce no chunks.
  EXPECT_EQ(chunks[1].data_offset, 104u);
  EXPECT_EQ(chunks[1].direction, HostTransferDirection::ToHost);
  EXPECT_EQ(base, 112u);
}

TEST(CollectHostBindings, EmptyListYieldsNothing) {
  std::uint64_t base = 42;
  const auto chunks = collect_host_bindings({}, kToTile, base);
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(base, 42u);
  const auto batches = batch_host_transfers(chunks, {});
  EXPECT_EQ(batches, HostTransferBatches{});
}

TEST(CollectHostBindings, Failures) {
  struct Case {
    const char* name;
    ipu_package::HostSlice slice;
    std::uint64_t base;
    std::string message;
  };
  const std::string conversion(kIntegerConversionMessage);
  // Each case fails in the second binding. The first binding always completes and adds 16 to the
  // base first. Tile 65536 does not fit 16 bits, and a length of 2^32 does not fit 32. 0xFFFFF000
  // + 4096 reaches 2^32, and kMax64 - 4095 + 4096 reaches 2^64. In the last case the empty slice
  // makes no chunk, so only the base plus extent of 100 overflows.
  const std::vector<Case> cases = {
      {"tile beyond 16 bits", slice(0, 4, 65536, 0x60000), 0, conversion},
      {"slice of 2^32 bytes", slice(0, std::uint64_t{1} << 32, 1, 0), 0, conversion},
      {"tile range ends at 2^32", slice(0, 4096, 1, 0xFFFFF000), 0, "host transfer tile range overflow"},
      {"file range ends at 2^64", slice(kMax64 - 4095, 4096, 1, 0x60000), 0,
       "host transfer file range overflow"},
      {"host offset plus base", slice(kMax64 - 10, 4, 1, 0x60000), 20, "host transfer file range overflow"},
      {"base plus extent", slice(100, 0, 1, 0x60000), kMax64 - 50, "host binding file range overflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector bindings = {binding("first", {slice(0, 16, 1, 0x60000)}), binding("second", {c.slice})};
    std::uint64_t base = c.base;
    EXPECT_EQ(thrown_error_text<RuntimeError>([&] { collect_host_bindings(bindings, kToTile, base); }),
              c.message);
    // The counter holds the size up to the last binding that completed.
    EXPECT_EQ(base, c.base + 16);
  }
}

TEST(BatchHostTransfers, DealsOneChunkPerTileAndBatch) {
  // Tile 9 has three chunks, tile 3 one: batches of 2, 1 and 1 transfers,
  // tiles ascending inside a batch, collection order kept per tile.
  const std::vector bindings = {binding("a", {slice(0, 3 * 4096, 9, 0x70000)}),
                                binding("b", {slice(0, 64, 3, 0x80000)})};
  std::uint64_t base = 0;
  auto chunks = collect_host_bindings(bindings, kToTile, base);
  // Tile 3 uses slot 0 and tile 9 uses slot 1.
  const auto batches = batch_host_transfers(std::move(chunks), {{3, 0}, {9, 1}});

  ASSERT_EQ(batches.phases.size(), 3u);
  EXPECT_EQ(batches.phases[0].transfers,
            (std::vector<StaticHostTransfer>{test::to_tile(3, 0x80000, 4096, 64),
                                             test::to_tile(9, 0x70000, 8192, 4096)}));
  EXPECT_EQ(batches.phases[1].transfers, (std::vector{test::to_tile(9, 0x71000, 8192, 4096)}));
  EXPECT_EQ(batches.phases[2].transfers, (std::vector{test::to_tile(9, 0x72000, 8192, 4096)}));
  EXPECT_EQ(batches.batch_ends, (std::vector<std::uint32_t>{2, 3, 4}));
  // Slot 0's host call transfers land at page offset 0, slot 1's at 4096.
  const std::vector<ipu_package::HostTransfer> expected = {
      {1, 64, 3 * 4096, 0}, {1, 4096, 0, 4096}, {1, 4096, 4096, 4096}, {1, 4096, 8192, 4096}};
  EXPECT_EQ(batches.transfers, expected);
}

// Tile 5 has no slot in the first map. Slot 0x100000 times 4096 reaches 2^32. Slot 0xFFFFF still
// fits as a page offset, but its host offset of (slot + 1) * 4096 reaches 2^32.
TEST(BatchHostTransfers, SlotFailures) {
  const std::vector<HostTransferChunk> chunks = {{0x60000, 4, 5, kToTile, 0}};
  EXPECT_EQ(thrown_error_text<RuntimeError>([&] {
              batch_host_transfers(chunks, {{4, 0}});
            }),
            "host transfer tile has no buffer slot");
  EXPECT_EQ(thrown_error_text<RuntimeError>([&] {
              batch_host_transfers(chunks, {{5, 0x100000}});
            }),
            "host buffer slot offset overflow");
  EXPECT_EQ(thrown_error_text<RuntimeError>([&] {
              batch_host_transfers(chunks, {{5, 0xFFFFF}});
            }),
            "host packet offset overflow");
  // 0xFFFFE is the highest slot that passes: host offset 0xFFFFF000, page offset 0xFFFFE000.
  const auto last = batch_host_transfers(chunks, {{5, 0xFFFFE}});
  EXPECT_EQ(last.phases[0].transfers[0].host_offset, 0xFFFFF000u);
  EXPECT_EQ(last.transfers[0].page_offset, 0xFFFFE000u);
}

TEST(HostTransferDirection, DebugText) {
  EXPECT_EQ(debug_string(HostTransferDirection::ToTile), "ToTile");
  EXPECT_EQ(debug_string(HostTransferDirection::ToHost), "ToHost");
  // Pins ToHost's numeric value at 1.
  EXPECT_EQ(static_cast<int>(HostTransferDirection::ToHost), 1);
}

}  // namespace
}  // namespace ipu_runtime
