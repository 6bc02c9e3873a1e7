/*
 * Tests that TileCode's encoders write exact 32-bit instruction words, refuse out-of-range
 * operands without leaving partial output, and serialize words as little-endian bytes. Each case
 * emits into a fresh TileCode and compares the written words with a fixed list, printing both as
 * listings on a mismatch. The named constants are checked against the generic encoders, so
 * changing an encoder without its constant, or the reverse, fails here.
 */
#include "ipu_runtime/static_codegen/instruction_words.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codegen_fixture.hpp"
#include "ipu_runtime/static_codegen/tile_code.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using test::listing;

// One encoder case: form is the readable instruction shown in failure messages, emit writes into
// the code, and expected is the exact word sequence.
struct WordCase {
  std::string form;
  std::function<void(TileCode&)> emit;
  std::vector<std::uint32_t> expected;
};

// Every fixed word, written through the generic encoders.
const std::vector<WordCase>& word_cases() {
  // Built once on first use and returned by reference. The lambdas join several emits with the
  // comma operator, so they run left to right. Immediates up to 0xFFFFF take one setzi word and
  // larger ones take three, which is also why the jump to 0x100004 is four words where the jump to
  // 0x4c000 is two.
  static const std::vector<WordCase> cases = {
      {"setzi $5, 0xfffff", [](TileCode& c) { c.setzi(5, 0xFFFFF); }, {0x195FFFFF}},
      {"setzi $5, 0x100000", [](TileCode& c) { c.setzi(5, 0x100000); }, {0x19500100, 0x4255A00C, 0x22550000}},
      {"setzi $15, 0xffffffff",
       [](TileCode& c) { c.setzi(15, 0xFFFFFFFF); },
       {0x19FFFFFF, 0x42FFA00C, 0x22FF0FFF}},
      {"setzi $0, 0", [](TileCode& c) { c.setzi(0, 0); }, {0x19000000}},
      {"call 0x1ffffc, $10", [](TileCode& c) { c.call(0x1FFFFC, kKernelLink); }, {0x18A7FFFF}},
      {"call 0x4c000, $7", [](TileCode& c) { c.call(0x4C000, kBarrierLink); }, {0x18713000}},
      {"template call placeholder", [](TileCode& c) { c.call(0, kRoutineLink); }, {kTemplateCallPlaceholder}},
      {"jump 0x4c000", [](TileCode& c) { c.jump(0x4C000); }, {0x1904C000, 0x43000000}},
      {"jump 0x100004",
       [](TileCode& c) { c.jump(0x100004); },
       {0x19000100, 0x4200A00C, 0x22000004, 0x43000000}},
      {"brz $0, 0x1ffffc", [](TileCode& c) { c.brz(0, 0x1FFFFC); }, {0x1307FFFF}},
      {"loop exit placeholder", [](TileCode& c) { c.brz(0, 0); }, {kLoopExitPlaceholder}},
      {"br $8 / br $9", [](TileCode& c) { c.br(8), c.br(9); }, {0x43800000, 0x43900000}},
      {"barrier prologue setzi $8, 1", [](TileCode& c) { c.setzi(8, 1); }, {kBarrierPrologue[2]}},
      {"add frames",
       [](TileCode& c) {
         // These add words on $11 match the named frame constants in the case below, word for
         // word.
         c.raw({encode_add(11, 11, -8), encode_add(11, 11, 8), encode_add(11, 11, -32),
                encode_add(11, 11, 32), encode_add(11, 11, -16), encode_add(11, 11, 16)});
       },
       {0x22BBFFF8, 0x22BB0008, 0x22BBFFE0, 0x22BB0020, 0x22BBFFF0, 0x22BB0010}},
      {"add counters",
       [](TileCode& c) {
         c.raw({encode_add(0, 0, -1), encode_add(2, 2, -1), encode_add(2, 2, 4)});
       },
       {0x2200FFFF, 0x2222FFFF, 0x22220004}},
      {"named add constants",
       [](TileCode& c) {
         // Same words as the two add cases above, so each constant equals its encode_add form in
         // exactly this order.
         c.raw({kOpenCounterFrame, kCloseCounterFrame, kOpenCallSiteFrame, kCloseCallSiteFrame,
                kOpenBodyFrame, kCloseBodyFrame, kDecrementR0, kDecrementR2, kAdvanceR2ByWord});
       },
       {0x22BBFFF8, 0x22BB0008, 0x22BBFFE0, 0x22BB0020, 0x22BBFFF0, 0x22BB0010, 0x2200FFFF, 0x2222FFFF,
        0x22220004}},
      {"counter st32 / ld32",
       [](TileCode& c) { c.st32(0, 11, 0), c.ld32(0, 11, 0); },
       {0x4FB0F000, 0x01B0F000}},
      {"counter constants",
       [](TileCode& c) {
         // Same words as the st32/ld32 case just above, tying both constants to the generic
         // encoders.
         c.raw({kStoreCounter, kLoadCounter});
       },
       {0x4FB0F000, 0x01B0F000}},
      {"st32 $4..$7 to [$11 + 0..3]",
       [](TileCode& c) { c.st32(4, 11, 0), c.st32(5, 11, 1), c.st32(6, 11, 2), c.st32(7, 11, 3); },
       {0x4FB4F000, 0x4FB5F001, 0x4FB6F002, 0x4FB7F003}},
      {"$2 and $3 at [$11 + 4..5]",
       [](TileCode& c) {
         c.st32(2, 11, 4), c.st32(2, 11, 5), c.ld32(2, 11, 4), c.ld32(2, 11, 5), c.ld32(3, 11, 5);
       },
       {0x4FB2F004, 0x4FB2F005, 0x01B2F004, 0x01B2F005, 0x01B3F005}},
      {"ld32 $3, [$2 + 0]", [](TileCode& c) { c.ld32(3, 2, 0); }, {0x0123F000}},
      {"st32 $2, $3, $9 / ld32 $9",
       [](TileCode& c) { c.st32(2, 11, 0), c.st32(3, 11, 1), c.st32(9, 11, 2), c.ld32(9, 11, 2); },
       {0x4FB2F000, 0x4FB3F001, 0x4FB9F002, 0x01B9F002}},
      {"ld32 $1 and $9", [](TileCode& c) { c.ld32(1, 11, 0), c.ld32(9, 11, 1); }, {0x01B1F000, 0x01B9F001}},
      {"st32 $3, [$8 + k]",
       [](TileCode& c) { c.st32(3, 8, 7), c.st32(3, 8, 4095); },
       {0x4F83F007, 0x4F83FFFF}},
  };
  return cases;
}

TEST(InstructionWords, EncodersWriteTheFixedWords) {
  for (const WordCase& c : word_cases()) {
    // A fresh TileCode per case keeps earlier words out of the comparison; the words are copied
    // into a vector so they compare with expected.
    TileCode code;
    c.emit(code);
    const std::vector<std::uint32_t> got(code.words().begin(), code.words().end());
    EXPECT_EQ(got, c.expected) << c.form << "\nwritten:" << listing(got)
                               << "expected:" << listing(c.expected);
  }
}

TEST(InstructionWords, FixedWordsAreTheirInstructions) {
  EXPECT_EQ(kExchangeEntryWord, 0x41800003u);
  EXPECT_EQ(kBarrierPrologue, (std::array<std::uint32_t, 4>{0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6}));
  // The third prologue word must stay the one-word setzi of 1 into $8, and each placeholder must
  // equal the call or brz encoding with target 0.
  EXPECT_EQ(encode_short_setzi(8, 1), kBarrierPrologue[2]);
  EXPECT_EQ(encode_call(0, kRoutineLink), kTemplateCallPlaceholder);
  EXPECT_EQ(encode_brz(0, 0), kLoopExitPlaceholder);
}

// A refused emit; reason is the text that schedule_reason reports for it.
struct RefusedCase {
  std::string form;
  std::function<void(TileCode&)> emit;
  std::string reason;
};

TEST(InstructionWords, RefusedOperandsAppendNothing) {
  // Registers above 15, ld32 and st32 offsets above 4095, and call or brz targets at or above
  // 0x200000 or not a multiple of 4 are each refused.
  const std::vector<RefusedCase> cases = {
      {"setzi $16, 1", [](TileCode& c) { c.setzi(16, 1); }, "setzi operand"},
      {"setzi $16, 0x100000", [](TileCode& c) { c.setzi(16, 0x100000); }, "setzi operand"},
      {"call 0x200000", [](TileCode& c) { c.call(0x200000, kKernelLink); }, "call operand"},
      {"call 0x4c002", [](TileCode& c) { c.call(0x4C002, kKernelLink); }, "call operand"},
      {"call 0xffffffff", [](TileCode& c) { c.call(0xFFFFFFFF, kKernelLink); }, "call operand"},
      {"call with link $16", [](TileCode& c) { c.call(0x4C000, 16); }, "call operand"},
      {"brz $0, 0x4c002", [](TileCode& c) { c.brz(0, 0x4C002); }, "brz operand"},
      {"brz $0, 0x200000", [](TileCode& c) { c.brz(0, 0x200000); }, "brz operand"},
      {"brz $16", [](TileCode& c) { c.brz(16, 0x4C000); }, "brz operand"},
      {"ld32 offset 4096", [](TileCode& c) { c.ld32(0, 11, 4096); }, "ld32 operand"},
      {"ld32 $16", [](TileCode& c) { c.ld32(16, 11, 0); }, "ld32 operand"},
      {"st32 offset 4096", [](TileCode& c) { c.st32(0, 11, 4096); }, "st32 operand"},
      {"st32 base $16", [](TileCode& c) { c.st32(0, 16, 0); }, "st32 operand"},
  };
  for (const RefusedCase& c : cases) {
    TileCode code;
    // The prior word makes the size check meaningful: after any refusal the code must still hold
    // exactly this one word, even for setzi $16, 0x100000, which would span three.
    code.raw(0x19000007);
    EXPECT_EQ(test::schedule_reason([&] { c.emit(code); }), c.reason) << c.form;
    EXPECT_EQ(code.size(), 1u) << c.form << listing(code.words());
  }
}

TEST(InstructionWords, PlaceholderIsOverwrittenAndBytesAreLittleEndian) {
  TileCode code;
  code.raw(kTemplateCallPlaceholder);
  code.setzi(2, 0x12345);
  // The placeholder at word 0 is replaced in place, and the setzi written after it stays at word
  // 1.
  code.overwrite(0, encode_call(0x4C010, kRoutineLink));
  // Each word is stored low byte first: setzi $2, 0x12345 is 0x19212345 and appears as 45 23 21
  // 19.
  EXPECT_EQ(code.bytes(), (std::vector<std::uint8_t>{0x04, 0x30, 0x91, 0x18, 0x45, 0x23, 0x21, 0x19}))
      << listing(code.words());
}

}  // namespace
}  // namespace ipu_runtime::static_codegen
