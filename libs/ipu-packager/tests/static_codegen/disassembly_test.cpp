#include "ipu_runtime/static_codegen/disassembly.hpp"

#include <gtest/gtest.h>

#include "ipu_runtime/static_codegen/instruction_words.hpp"
#include "ipu_runtime/static_codegen/tile_code.hpp"

namespace ipu_runtime::static_codegen {
namespace {

TEST(Disassembly, PrintsEveryFormTheGeneratorWrites) {
  TileCode code;
  code.setzi(5, 0xFFFFF);
  code.setzi(5, 0x100000);
  code.call(0x1FFFFC, kKernelLink);
  code.raw(kExchangeEntryWord);
  code.raw(kBarrierPrologue);
  code.brz(0, 0x4C100);
  code.jump(0x4C000);
  code.raw({kOpenCounterFrame, kStoreCounter, kLoadCounter});
  code.st32(3, 8, 12);
  code.raw(0x4255A00C);  // the long setzi's middle word on its own
  EXPECT_EQ(disassemble(code.words()),
            "0: setzi $5, 0xfffff\n"
            "1: setzi $5, 0x100000\n"
            "4: call 0x1ffffc, $10\n"
            "5: exchange entry\n"
            "6: barrier prologue\n"
            "10: brz $0, 0x4c100\n"
            "11: setzi $0, 0x4c000\n"
            "12: br $0\n"
            "13: add $11, $11, -8\n"
            "14: st32 $0, [$11 + 0]\n"
            "15: ld32 $0, [$11 + 0]\n"
            "16: st32 $3, [$8 + 12]\n"
            "17: .word 0x4255a00c\n");
}

TEST(Disassembly, ThreeWordsThatOnlyLookLikeALongSetziStaySeparate) {
  // A short setzi of a value below 0x100 followed by the shift and add words
  // is not a long setzi (the long form always carries a value above 0xFFFFF).
  const std::uint32_t words[] = {0x19500001, 0x4255A00C, 0x22550000};
  const auto decoded = decode_instructions(words);
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_EQ(decoded[0].text, "setzi $5, 0x1");
  EXPECT_EQ(decoded[2].text, "add $5, $5, 0");
}

}  // namespace
}  // namespace ipu_runtime::static_codegen
