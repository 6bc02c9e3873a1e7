#include "ipu_exchange/host_packets.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "test_support.hpp"

namespace ipu_exchange {
namespace {

std::vector<std::uint32_t> sizes(const std::vector<HostPacket>& packets) {
  std::vector<std::uint32_t> out;
  for (const auto& p : packets) out.push_back(p.size);
  return out;
}

// Packets tile the transfer exactly and stay inside one host page each.
void expect_contiguous(const std::vector<HostPacket>& packets, std::uint32_t tile_address,
                       std::uint32_t host_offset, std::uint32_t length) {
  std::uint32_t total = 0;
  for (const auto& p : packets) {
    EXPECT_EQ(p.tile_address, tile_address + total);
    EXPECT_EQ(p.host_offset, host_offset + total);
    EXPECT_EQ(p.host_offset / 4096, (p.host_offset + p.size - 1) / 4096) << "packet crosses a host page";
    total += p.size;
  }
  EXPECT_EQ(total, length);
}

TEST(HostToTile, LargeThenSmallPacket) {
  const auto packets = plan_host_to_tile(5, 0x50000, 0, 100);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0], (HostPacket{0xEC028200, 0x80000001, 0x50000, 0, 64}));
  EXPECT_EQ(packets[1], (HostPacket{0xCC028202, 0x80000109, 0x50040, 64, 36}));
}

TEST(HostToTile, SplitsAtAlignmentAndPageBoundaries) {
  struct Case {
    std::uint32_t host_offset, length;
    std::vector<std::uint32_t> sizes;
  };
  const Case cases[] = {
      {4, 200, {32, 32, 32, 32, 32, 40}},
      {4000, 200, {32, 64, 64, 40}},
      {0, 1024, {1024}},
      {0, 4096 + 64, {1024, 1024, 1024, 1024, 64}},
      {64, 60, {60}},
      {0, 4, {4}},
  };
  for (const auto& c : cases) {
    const auto packets = plan_host_to_tile(2, 0x50000, c.host_offset, c.length);
    EXPECT_EQ(sizes(packets), c.sizes) << c.host_offset << "+" << c.length;
    expect_contiguous(packets, 0x50000, c.host_offset, c.length);
  }
  // Sizes 64 and 1024 bytes as large packets: a full 1024 bytes is count 0.
  EXPECT_EQ(plan_host_to_tile(2, 0x50000, 0, 1024)[0].descriptor, 0u);
  EXPECT_EQ(plan_host_to_tile(3, 0x50000, 4096, 1024)[0].descriptor, 0x80000000u | (4096u / 64) << 4);
  EXPECT_EQ(plan_host_to_tile(2, 0x50000, 4000, 200)[1].header, 0xEC010201u);
}

TEST(HostToTile, Errors) {
  struct Case {
    std::uint16_t tile;
    std::uint32_t tile_address, host_offset, length;
  };
  const Case cases[] = {
      {0, 0x50000, 0, 0},             // empty
      {0, 0x50010, 0, 4},             // tile address not 32-aligned
      {0, 0x50000, 2, 4},             // host offset not 4-aligned
      {0, 0x50000, 0, 6},             // length not 4-aligned
      {2048, 0x50000, 0, 4},          // tile beyond the header field
      {0, 0x4FFE0, 0, 4},             // below the host window
      {0, 0x54000, 0, 4},             // above the host window
      {0, 0x53FE0, 0, 96},            // runs past the window
      {0, 0x50000, 4088, 16},         // 8 bytes before a page: the next packet lands off 32 bytes
      {0, 0x50000, 0x20000000, 4},    // small-unit host offset beyond the descriptor
      {0, 0x50000, 0xFFFFFFC0u, 64},  // host offset ends past 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { (void)plan_host_to_tile(c.tile, c.tile_address, c.host_offset, c.length); }),
              ExchangeError::host_packet())
        << std::hex << c.tile << " " << c.tile_address << " " << c.host_offset << " " << c.length;
  }
  // The largest offsets a descriptor holds still plan.
  EXPECT_NO_THROW((void)plan_host_to_tile(2047, 0x50000, 0x1FFFFFFC, 4));
  // The largest header tile keeps its number clear of the flag bits 26 and 27.
  for (const HostPacket& p : plan_host_to_tile(2047, 0x50000, 0, 2048))
    EXPECT_EQ((p.header >> 15) & 0x7FF, 2047u);
}

TEST(TileToHost, PacketsNeverExceed256Bytes) {
  struct Case {
    std::uint32_t host_offset, length;
    std::vector<std::uint32_t> sizes;
  };
  const Case cases[] = {
      {0, 1000, {256, 256, 256, 192, 40}},
      {4, 100, {32, 32, 36}},
      {4032, 200, {64, 128, 8}},
  };
  for (const auto& c : cases) {
    const auto packets = plan_tile_to_host(7, 0x60004, c.host_offset, c.length);
    EXPECT_EQ(sizes(packets), c.sizes) << c.host_offset << "+" << c.length;
    expect_contiguous(packets, 0x60004, c.host_offset, c.length);
  }
  const auto packets = plan_tile_to_host(7, 0x60004, 64, 300);
  EXPECT_EQ(packets[0].header, 0xA0000000u | 7u << 15);
  EXPECT_EQ(packets[0].descriptor, 0x80000000u | 4u | 1u << 4);
  ASSERT_EQ(sizes(packets), (std::vector<std::uint32_t>{256, 44}));
  EXPECT_EQ(packets[1].header, 0x80000000u | 7u << 15);
  EXPECT_EQ(packets[1].descriptor, 0x80000000u | 11u | (320u / 4) << 4);
}

TEST(TileToHost, Errors) {
  EXPECT_EQ(error_of([] { (void)plan_tile_to_host(0, 0x60000, 0, 0); }), ExchangeError::host_packet());
  EXPECT_EQ(error_of([] { (void)plan_tile_to_host(0, 0x60002, 0, 4); }), ExchangeError::host_packet());
  EXPECT_EQ(error_of([] { (void)plan_tile_to_host(0, 0x60000, 2, 4); }), ExchangeError::host_packet());
  EXPECT_EQ(error_of([] { (void)plan_tile_to_host(0, 0x60000, 0, 2); }), ExchangeError::host_packet());
  EXPECT_EQ(error_of([] { (void)plan_tile_to_host(2048, 0x60000, 0, 4); }), ExchangeError::host_packet());
  EXPECT_EQ(error_of([] { (void)plan_tile_to_host(0, 0xFFFFFFFCu, 0, 8); }), ExchangeError::host_packet());
  EXPECT_EQ(error_of([] { (void)plan_tile_to_host(0, 0x60000, 0x20000000, 4); }),
            ExchangeError::host_packet());
}

}  // namespace
}  // namespace ipu_exchange
