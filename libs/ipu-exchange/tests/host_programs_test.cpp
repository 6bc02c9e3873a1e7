/*
 * Checks the host transfer program assemblers word for word. It covers host-to-tile and
 * tile-to-host programs with their packet words, the per-row masks of host exchange requests, and
 * the wrappers placed around host operations. Packet splits come from plan_host_to_tile and
 * plan_tile_to_host, so the expected counts here follow them. Invalid inputs must raise either a
 * host_packet error or a schedule error naming the send instruction operand.
 */
#include "ipu_exchange/host_programs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "ipu_exchange/host_packets.hpp"
#include "ipu_exchange/words.hpp"
#include "test_support.hpp"

namespace ipu_exchange {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(HostToTileProgram, TwoPackets) {
  const HostToTileProgram p = assemble_host_to_tile_target_program(5, 0x50000, 0, 100, 0x60000);
  // A send word carries the last argument shifted left by one, hence 2 * 0x60000 added to the base
  // word.
  EXPECT_THAT(p.program, ElementsAre(0x19800000 | 25, 0x438080A6, 0x78200003 + 2 * 0x60000, 0x70200003,
                                     0x41800000, 0x43A00000));
  // Only the last header keeps bits 26 and 27.
  EXPECT_THAT(p.packet_words, ElementsAre(0xE0028200, 0x80000001, 0xCC028202, 0x80000109));
}

TEST(HostToTileProgram, OnePacketHasNoLongSend) {
  const HostToTileProgram p = assemble_host_to_tile_target_program(4, 0x50020, 64, 64, 0x60008);
  EXPECT_THAT(p.program,
              ElementsAre(0x19800010, 0x438080A6, 0x78200003 + 2 * 0x60008, 0x41800000, 0x43A00000));
  // A single 64-byte packet keeps bits 26 and 27 in its header and needs no 0x70200003 word.
  EXPECT_THAT(p.packet_words, ElementsAre(0xEC020201, 0x00000011));
  const HostToTileProgram many = assemble_host_to_tile_target_program(4, 0x50000, 4, 200, 0x60008);
  // Offset 4 with 200 bytes splits into six packets (32, 32, 32, 32, 32, 40), giving 12 packet
  // words and one 0x70200003 send for each packet after the first.
  EXPECT_EQ(std::ranges::count(many.program, 0x70200003u), 5);
  EXPECT_EQ(many.packet_words.size(), 12u);
  // Every header but the last, at index 10, has bits 26 and 27 clear.
  for (std::size_t i = 0; i + 2 < many.packet_words.size(); i += 2)
    EXPECT_EQ(many.packet_words[i] & 0x0C000000u, 0u);
  EXPECT_EQ(many.packet_words[10] & 0x0C000000u, 0x0C000000u);
}

TEST(HostToTileProgram, Errors) {
  // The same call accepts 0x60000 and 0xFFFF8 but rejects 0x60004 as a host packet error; 0x100000
  // fails instead as a send operand.
  EXPECT_EQ(error_of([] { (void)assemble_host_to_tile_target_program(5, 0x50000, 0, 100, 0x60004); }),
            ExchangeError::host_packet());
  EXPECT_EQ(error_of([] { (void)assemble_host_to_tile_target_program(5, 0x50000, 0, 100, 0x100000); }),
            ExchangeError::schedule("send instruction operand"));
  EXPECT_EQ(error_of([] { (void)assemble_host_to_tile_target_program(5, 0x50000, 0, 0, 0x60000); }),
            ExchangeError::host_packet());
  EXPECT_NO_THROW((void)assemble_host_to_tile_target_program(5, 0x50000, 0, 100, 0xFFFF8));
}

TEST(TileToHostProgram, SendsEachPacketThenTheCompletion) {
  // 300 bytes from tile 7 at 0x60000 to host offset 64: 256 + 44 bytes.
  const TileToHostProgram p = assemble_tile_to_host_target_program(7, 0x60000, 64, 300, 0x58000, 0x50040);
  // Packets are planned separately so the expected packet words need not restate their headers.
  const auto packets = plan_tile_to_host(7, 0x60000, 64, 300);
  ASSERT_EQ(packets.size(), 2u);
  // After the two packets comes a completion pair: a header carrying tile 7 from bit 15 up, and a
  // descriptor of 0x80000000.
  EXPECT_THAT(p.packet_words, ElementsAre(packets[0].header, packets[0].descriptor, packets[1].header,
                                          packets[1].descriptor, 0xC8000200u | 7u << 15 | 2u, 0x80000000u));
  // Each packet gets a two-word send of its pair, staged 8 bytes apart, then a payload send. 256
  // bytes is field 63 at 0x60000 and 44 bytes is field 10 at 0x60100; the completion pair is sent
  // last.
  EXPECT_THAT(p.program, ElementsAre(0x19800001, 0x438080A6,  //
                                     two_word_send(0x58000), 0x78000003 | 63u << 21 | 0x60000u << 1,
                                     two_word_send(0x58008), 0x78000003 | 10u << 21 | 0x60100u << 1,
                                     0x40A00001, two_word_send(0x58010), 0x41800000, 0x43A00000));
  // No send may take more than 64 cycles, the 64 words of a 256-byte packet.
  for (std::uint32_t w : p.program) {
    if (classify(w) == WordClass::Send) {
      EXPECT_LE(word_cycles(w), 64u);
    }
  }
}

TEST(TileToHostProgram, Errors) {
  struct Case {
    std::uint16_t tile;
    std::uint32_t tile_address, staging, completion;
    ExchangeError error;
  };
  // Offset 64 and length 300 are fixed; each case moves one address or the tile past a limit.
  const Case cases[] = {
      {7, 0x60000, 0x58004, 0x50040, ExchangeError::host_packet()},     // staging not 8-aligned
      {7, 0x60000, 0x58000, 0x54000, ExchangeError::host_packet()},     // completion outside the window
      {7, 0x60000, 0x58000, 0x50010, ExchangeError::host_packet()},     // completion not 32-aligned
      {2048, 0x60000, 0x58000, 0x50040, ExchangeError::host_packet()},  // tile beyond the header field
      {7, 0x60000, 0xFFFF8, 0x50040, ExchangeError::schedule("send instruction operand")},  // second header
      {7, 0x100000, 0x58000, 0x50040,
       ExchangeError::schedule("send instruction operand")},                                // payload address
      {7, 0x60000, 0xFFFF0, 0x50040, ExchangeError::schedule("send instruction operand")},  // completion pair
      {7, 0x60000, 0xFFFFFFF8u, 0x50040, ExchangeError::host_packet()},  // pair address past 32 bits
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] {
                (void)assemble_tile_to_host_target_program(c.tile, c.tile_address, 64, 300, c.staging,
                                                           c.completion);
              }),
              c.error)
        << std::hex << c.tile_address << " " << c.staging << " " << c.completion;
  }
  // 0xFFFE8 is the highest staging address whose three pairs still encode, and 0x53FE0 the last
  // 32-aligned completion address below 0x54000.
  EXPECT_NO_THROW((void)assemble_tile_to_host_target_program(7, 0x60000, 64, 300, 0xFFFE8, 0x53FE0));
}

// The cases follow one rule. Rows 0-11 set bit 2 * row + (id bit 1) of masks[0], and rows 12-27
// set bit 2 * (row - 12) + (id bit 1) of masks[1]. Example: 22 * 64 + 63 is row 22 with bit 1 set,
// giving bit 21 of masks[1].
TEST(HostXreq, MasksByRowAndPair) {
  struct Case {
    std::vector<std::uint16_t> targets;
    std::array<std::uint32_t, 2> masks;
  };
  const Case cases[] = {
      {{0, 2}, {0b11, 0}},
      {{12 * 64}, {0, 0b01}},
      {{12 * 64 + 2, 0, 1}, {0b01, 0b10}},  // tiles 0 and 1 share a pair bit
      {{11 * 64 + 2, 22 * 64 + 63}, {1u << 23, 1u << 21}},
      {{27 * 64 + 2}, {0, 1u << 31}},
  };
  for (const auto& c : cases) {
    const HostXreqProgram p = assemble_host_xreq_program_for_targets(c.targets, 0x60000);
    EXPECT_EQ(p.masks, c.masks) << c.targets[0];
    EXPECT_THAT(p.program, ElementsAre(0x78200003 + 2 * 0x60000, 0x43A00000));
  }
}

TEST(HostXreq, Errors) {
  const std::vector<std::uint16_t> ok = {0};
  const std::vector<std::uint16_t> none;
  // 4096 lies beyond id 4095.
  const std::vector<std::uint16_t> too_big = {0, 4096};
  // Rows from 28 up have no bit in the masks (only beyond the C600's tiles).
  const std::vector<std::uint16_t> row_28 = {28 * 64};
  const std::vector<std::uint16_t> row_63 = {4095};
  EXPECT_EQ(error_of([&] { (void)assemble_host_xreq_program_for_targets(none, 0x60000); }),
            ExchangeError::host_packet());
  EXPECT_EQ(error_of([&] { (void)assemble_host_xreq_program_for_targets(ok, 0x60004); }),
            ExchangeError::host_packet());
  EXPECT_EQ(error_of([&] { (void)assemble_host_xreq_program_for_targets(too_big, 0x60000); }),
            ExchangeError::host_packet());
  EXPECT_EQ(error_of([&] { (void)assemble_host_xreq_program_for_targets(row_28, 0x60000); }),
            ExchangeError::host_packet());
  EXPECT_EQ(error_of([&] { (void)assemble_host_xreq_program_for_targets(row_63, 0x60000); }),
            ExchangeError::host_packet());
  EXPECT_EQ(error_of([&] { (void)assemble_host_xreq_program_for_targets(ok, 0x100000); }),
            ExchangeError::schedule("send instruction operand"));
}

TEST(HostOperation, Wrappers) {
  const std::vector<std::uint32_t> just_return = {kReturnWord};
  // The input's words before its return sit between the wrapper's opening and closing words, as
  // {1, 2} do after the given 0x12345678 below.
  EXPECT_THAT(
      wrap_host_target_operation(0x3F, just_return),
      ElementsAre(0x1980063D, 0x438080A0, 0x41800007, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000));
  EXPECT_THAT(
      wrap_host_xreq_operation(2, just_return),
      ElementsAre(0x19800600, 0x438080A0, 0x4180000F, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000));
  const std::vector<std::uint32_t> program = {1, 2, kReturnWord};
  EXPECT_THAT(
      wrap_host_operation(1, program, 0x12345678),
      ElementsAre(0x19800601, 0x438080A0, 0x12345678, 1, 2, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000));
}

TEST(HostOperation, CombinedOperation) {
  const std::vector<std::uint32_t> local = {10, 11, 12, 13, kReturnWord};
  // The send for 0x60000 goes after the first two local words and before the rest, and the local
  // return gives way to the wrapper's tail, so the result is seven words longer.
  const auto out = wrap_combined_host_operation(4, local, 0x60000);
  EXPECT_THAT(out, ElementsAre(0x19800604, 0x438080A0, 0x4180000F, 10, 11, 0x78200003 + 2 * 0x60000, 12, 13,
                               0x41800007, 0x19800640, 0x438080A0, 0x43A00000));
  EXPECT_EQ(out.size(), local.size() + 7);
  const std::vector<std::uint32_t> shortest = {10, 11, kReturnWord};
  // Two words before the return is the shortest local program accepted.
  EXPECT_EQ(wrap_combined_host_operation(4, shortest, 0x60000).size(), 10u);
}

TEST(HostOperation, Errors) {
  const std::vector<std::uint32_t> empty;
  const std::vector<std::uint32_t> no_return = {1, 2, 3};
  const std::vector<std::uint32_t> ok = {1, 2, kReturnWord};
  const std::vector<std::uint32_t> two = {1, kReturnWord};
  EXPECT_EQ(error_of([&] { (void)wrap_host_target_operation(0, empty); }),
            ExchangeError::schedule("host target operation return"));
  EXPECT_EQ(error_of([&] { (void)wrap_host_xreq_operation(0, no_return); }),
            ExchangeError::schedule("host target operation return"));
  EXPECT_EQ(error_of([&] { (void)wrap_host_target_operation(4096, ok); }), ExchangeError::host_packet());

  EXPECT_EQ(error_of([&] { (void)wrap_combined_host_operation(0, empty, 0x60000); }),
            ExchangeError::schedule("local host operation return"));
  EXPECT_EQ(error_of([&] { (void)wrap_combined_host_operation(0, no_return, 0x60000); }),
            ExchangeError::schedule("local host operation return"));
  // One local word before the return is too few for the prefix, and an address of 0x60004 is also
  // a prefix error.
  EXPECT_EQ(error_of([&] { (void)wrap_combined_host_operation(0, two, 0x60000); }),
            ExchangeError::schedule("local host operation prefix"));
  EXPECT_EQ(error_of([&] { (void)wrap_combined_host_operation(0, ok, 0x60004); }),
            ExchangeError::schedule("local host operation prefix"));
  EXPECT_EQ(error_of([&] { (void)wrap_combined_host_operation(4096, ok, 0x60000); }),
            ExchangeError::host_packet());
  EXPECT_EQ(error_of([&] { (void)wrap_combined_host_operation(0, ok, 0x100000); }),
            ExchangeError::schedule("send instruction operand"));
}

}  // namespace
}  // namespace ipu_exchange
