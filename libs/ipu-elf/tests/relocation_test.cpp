/*
 * Tests apply_relocation, which encodes a value into a byte image at an offset according to a
 * relocation type, measured against a base address, and the read_u32 and write helpers. The cases
 * fix each type's field encoding and the order of its checks: unknown type first, then value range
 * and alignment, then the field's bound. They also require a failed call to leave the image
 * unchanged. link_error turns a thrown Link error into its message, so each case compares a single
 * optional string.
 */
#include "ipu_elf/relocation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "ipu_elf/elf_error.hpp"

namespace ipu_elf {
namespace {

// Every call passes this as the base. Types 6 and 9 measure the value from it, so 0x4c010 becomes
// offset 0x10.
constexpr std::uint32_t kBase = 0x4c000;

// The link error's message, or nullopt when `body` succeeded.
template <typename Body>
std::optional<std::string> link_error(Body&& body) {
  try {
    body();
  } catch (const ElfError& e) {
    EXPECT_EQ(e.kind(), ElfError::Kind::Link) << e.debug();
    return e.message();
  }
  return std::nullopt;
}

// Puts `word` little-endian in the first four bytes and fills the rest with 0xEE. A field that
// writes past its width then shows up as a changed 0xEE byte. For example, 0x11223344 gives 44 33
// 22 11 EE EE EE EE.
std::vector<std::uint8_t> image_of(std::uint32_t word, std::size_t size = 8) {
  std::vector<std::uint8_t> image(size, 0xEE);
  for (int i = 0; i < 4 && i < static_cast<int>(size); ++i)
    image[i] = static_cast<std::uint8_t>(word >> (8 * i));
  return image;
}

struct Case {
  const char* what;
  std::uint32_t type;
  std::uint64_t value;
  std::uint32_t initial_word;
  // With the upper four bytes expected as 0xEE, each result also proves that nothing past a
  // four-byte field was written.
  std::uint64_t expected_low;  // the first 8 bytes after success, little-endian
  const char* error;           // expected message, or nullptr
};

// Worked traces, with kBase = 0x4c000. For type 6, 0x4c010 - base = 0x10, and 0x10 / 4 = 4 words,
// written into the low 16 bits while 0x1122 is kept. For type 7, 0x4c000 / 4 = 0x13000, merged
// into 18 bits of 0xFFFC0000 to give 0xFFFD3000. For type 8, 0x100000 / 4 = 0x40000, merged into
// 19 bits. Types 14, 15 and 16 divide the unrebased value by 8, 16 or 32: 0x4c008 / 8 = 0x9801,
// 0x4c010 / 16 = 0x4c01 and 0x4c020 / 32 = 0x2601.
TEST(ApplyRelocation, EncodesEveryTypeAndChecksInOrder) {
  // For type 9, 0x5e344 - base = 0x12344, and 0x12344 / 4 = 0x48D1. The low 12 bits (0x8D1) land
  // in bits 0 to 11, the top nibble (4) lands in bits 16 to 19, and bits 12 to 15 keep their old
  // value, which turns 0xFFFFFFFF into 0xFFF4F8D1. Range messages print the value that overflowed,
  // so a type that scales prints the word or unit count, such as 0x40000 / 4 = 0x10000. The
  // misaligned type 9 case expects the raw value 0x2.
  const Case cases[] = {
      {"type 0 writes nothing", 0, 0x1234, 0x11223344, 0xEEEEEEEE11223344, nullptr},
      {"type 1 byte", 1, 0xAB, 0x11223344, 0xEEEEEEEE112233AB, nullptr},
      {"type 1 too large", 1, 0x100, 0, 0, "unrepresentable relocation type 1 value 0x100"},
      {"type 2 largest", 2, 0xFFFF, 0x11223344, 0xEEEEEEEE1122FFFF, nullptr},
      {"type 2 too large", 2, 0x10000, 0, 0, "unrepresentable relocation type 2 value 0x10000"},
      {"type 3 merges the low 20 bits", 3, 0x12345, 0xABC00000, 0xEEEEEEEEABC12345, nullptr},
      {"type 3 too large", 3, 0x100000, 0, 0, "unrepresentable relocation type 3 value 0x100000"},
      {"type 4 word", 4, 0xDEADBEEF, 0, 0xEEEEEEEEDEADBEEF, nullptr},
      {"type 4 too large", 4, 0x100000000, 0, 0, "unrepresentable relocation type 4 value 0x100000000"},
      {"type 5 all eight bytes", 5, 0x0123456789ABCDEF, 0, 0x0123456789ABCDEF, nullptr},
      {"type 6 base-relative words", 6, 0x4c010, 0x11223344, 0xEEEEEEEE11220004, nullptr},
      {"type 6 below the base", 6, 0x4bffc, 0, 0, "unrepresentable relocation type 6 value 0x4bffc"},
      {"type 6 misaligned prints the offset", 6, 0x4c002, 0, 0,
       "unrepresentable relocation type 6 value 0x2"},
      {"type 6 too far prints the words", 6, kBase + 0x40000, 0, 0,
       "unrepresentable relocation type 6 value 0x10000"},
      {"type 7 words in 18 bits", 7, 0xFFFFC, 0xFFFFFFFF, 0xEEEEEEEEFFFFFFFF, nullptr},
      {"type 7 merges", 7, 0x4c000, 0xFFFC0000, 0xEEEEEEEEFFFD3000, nullptr},
      {"type 7 misaligned", 7, 0x4c002, 0, 0, "unrepresentable relocation type 7 value 0x4c002"},
      {"type 7 too large prints the words", 7, 0x100000, 0, 0,
       "unrepresentable relocation type 7 value 0x40000"},
      {"type 8 words in 19 bits", 8, 0x100000, 0xFFF80000, 0xEEEEEEEEFFFC0000, nullptr},
      {"type 8 too large prints the words", 8, 0x200000, 0, 0,
       "unrepresentable relocation type 8 value 0x80000"},
      {"type 9 split field", 9, 0x5e344, 0xFFFFFFFF, 0xEEEEEEEEFFF4F8D1, nullptr},
      {"type 9 keeps bits 12 to 15", 9, kBase, 0x0000A000, 0xEEEEEEEE0000A000, nullptr},
      {"type 9 misaligned before below base", 9, 0x2, 0, 0, "unrepresentable relocation type 9 value 0x2"},
      {"type 9 below the base", 9, 0x4bffc, 0, 0, "unrepresentable relocation type 9 value 0x4bffc"},
      {"type 9 too far prints the words", 9, kBase + 0x40000, 0, 0,
       "unrepresentable relocation type 9 value 0x10000"},
      {"type 14 eight-byte units", 14, 0x4c008, 0x11223344, 0xEEEEEEEE11229801, nullptr},
      {"type 14 misaligned", 14, 0x80004, 0, 0, "unrepresentable relocation type 14 value 0x80004"},
      {"type 14 too large prints the units", 14, 0x80008, 0, 0,
       "unrepresentable relocation type 14 value 0x10001"},
      {"type 15 sixteen-byte units", 15, 0x4c010, 0, 0xEEEEEEEE00004c01, nullptr},
      {"type 15 misaligned", 15, 0x4c008, 0, 0, "unrepresentable relocation type 15 value 0x4c008"},
      {"type 16 thirty-two-byte units", 16, 0x4c020, 0, 0xEEEEEEEE00002601, nullptr},
      {"type 16 too large", 16, 0x200000, 0, 0, "unrepresentable relocation type 16 value 0x10000"},
      {"type 17 merges 21 bits", 17, 0x1FFFFF, 0xFFE00000, 0xEEEEEEEEFFFFFFFF, nullptr},
      {"type 17 too large", 17, 0x200000, 0, 0, "unrepresentable relocation type 17 value 0x200000"},
  };
  // Each case starts from a fresh image, and the copy is kept so that a failure can be checked for
  // leaving it byte for byte unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = image_of(c.initial_word);
    const auto before = image;
    const auto error = link_error([&] { apply_relocation(image, 0, c.type, c.value, kBase); });
    if (c.error != nullptr) {
      EXPECT_EQ(error, std::optional<std::string>(c.error));
      EXPECT_EQ(image, before) << "a failed relocation must leave the image unchanged";
      continue;
    }
    // On an unexpected error this ASSERT ends the whole test, not just this case. *error is
    // evaluated only when the error is present.
    ASSERT_EQ(error, std::nullopt) << *error;
    std::uint64_t low = 0;
    // Reads bytes 7 down to 0, so byte 0 ends up least significant, matching expected_low.
    for (int i = 7; i >= 0; --i) low = low << 8 | image[i];
    EXPECT_EQ(low, c.expected_low) << std::hex << low;
  }
}

// Offset 100 on a two-byte image and an all-ones value would each fail the bound and range checks.
// The unknown-type message therefore shows that the type is checked before either of them, and the
// image stays zero.
TEST(ApplyRelocation, UnknownTypesAreRefusedBeforeAnyOtherCheck) {
  std::vector<std::uint8_t> image(2, 0);
  for (std::uint32_t type : {10u, 11u, 12u, 13u, 18u, 255u, 0xFFFFFFFFu}) {
    EXPECT_EQ(link_error([&] { apply_relocation(image, 100, type, 0xFFFFFFFFFFFFFFFF, kBase); }),
              "unknown Colossus relocation " + std::to_string(type));
  }
  EXPECT_EQ(image, std::vector<std::uint8_t>(2, 0));
}

TEST(ApplyRelocation, FieldsMustLieInsideTheImage) {
  struct Bound {
    std::uint32_t type;
    std::uint64_t value;
    std::size_t width;
  };
  // Values that pass every range check, so only the bound can fail.
  const Bound bounds[] = {{2, 1, 2}, {3, 1, 4},     {4, 1, 4},  {5, 1, 8},   {6, kBase, 2}, {7, 4, 4},
                          {8, 4, 4}, {9, kBase, 4}, {14, 8, 2}, {15, 16, 2}, {16, 32, 2},   {17, 1, 4}};
  for (const Bound& b : bounds) {
    SCOPED_TRACE(b.type);
    std::vector<std::uint8_t> image(b.width + 3, 0x5A);
    const auto before = image;
    EXPECT_EQ(link_error([&] { apply_relocation(image, 3, b.type, b.value, kBase); }), std::nullopt);
    // Undoes the successful write at offset 3, so the final comparison covers only the two failing
    // calls.
    image = before;
    EXPECT_EQ(link_error([&] { apply_relocation(image, 4, b.type, b.value, kBase); }),
              "relocation outside section");
    EXPECT_EQ(link_error([&] { apply_relocation(image, ~std::uint64_t{0} - 1, b.type, b.value, kBase); }),
              "relocation outside section");
    EXPECT_EQ(image, before);
  }
}

// A type 1 byte field at offset 4 of a four-byte image reports an unrepresentable value, not
// "outside section". Type 0 writes nothing, so even offset 1000 succeeds.
TEST(ApplyRelocation, ByteFieldAtTheEndIsUnrepresentableAndTypeZeroIgnoresBounds) {
  std::vector<std::uint8_t> image(4, 0);
  EXPECT_EQ(link_error([&] { apply_relocation(image, 4, 1, 0x12, kBase); }),
            "unrepresentable relocation type 1 value 0x12");
  EXPECT_EQ(link_error([&] { apply_relocation(image, 3, 1, 0x12, kBase); }), std::nullopt);
  EXPECT_EQ(image[3], 0x12);
  EXPECT_EQ(link_error([&] { apply_relocation(image, 1000, 0, 0xFFFFFFFFFFFF, kBase); }), std::nullopt);
}

// A four-byte read or write at offset 3 needs bytes 3 to 6 of a six-byte image, one byte too many.
// An offset of ~0 must fail rather than wrap around.
TEST(ReadWriteU32, LittleEndianWithinBounds) {
  std::vector<std::uint8_t> image(6, 0);
  write(image, 2, 0xA1B2C3D4);
  EXPECT_EQ(image, (std::vector<std::uint8_t>{0, 0, 0xD4, 0xC3, 0xB2, 0xA1}));
  EXPECT_EQ(read_u32(image, 2), 0xA1B2C3D4u);
  EXPECT_EQ(link_error([&] { (void)read_u32(image, 3); }), "relocation outside section");
  EXPECT_EQ(link_error([&] { write(image, 3, 1); }), "relocation outside section");
  EXPECT_EQ(link_error([&] { (void)read_u32(image, ~std::uint64_t{0}); }), "relocation outside section");
  EXPECT_EQ(image, (std::vector<std::uint8_t>{0, 0, 0xD4, 0xC3, 0xB2, 0xA1}));
}

}  // namespace
}  // namespace ipu_elf
