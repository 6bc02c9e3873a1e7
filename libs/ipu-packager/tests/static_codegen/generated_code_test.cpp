/*
 * Tests for symbol lookup and for turning a generated-code word index into a 32-bit device
 * address. An address comes from either a contiguous base or a layout that
 * GeneratedCodeLayout::place builds from per-object placements, and generated_address takes both
 * through the same GeneratedCodeAddressing value. Each failure is checked by its exact
 * RuntimeError text, so the order in which the range checks fire is part of what is tested.
 */
#include "ipu_runtime/static_codegen/generated_code.hpp"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "codegen_fixture.hpp"
#include "ipu_runtime/static_codegen/static_symbols.hpp"

namespace ipu_runtime::static_codegen {
namespace {

using test::error_text;

// Expected text when a word index or an in-segment offset does not fit 32 bits; with a contiguous
// base, index 0x100000000 triggers it before any offset arithmetic.
constexpr const char* kIntegerConversion = "out of range integral type conversion attempted";

// Sizes the code to the last object's end, so callers must list objects in ascending order; an
// empty list gives empty code.
GeneratedProgram program_with_objects(std::vector<CodeObject> objects) {
  GeneratedProgram program;
  program.code.resize(objects.empty() ? 0 : objects.back().end);
  program.objects = std::move(objects);
  return program;
}

// Returns the message of the RuntimeError that generated_address throws for this index.
std::string address_text(const GeneratedCodeAddressing& addressing, std::uint64_t index) {
  return error_text<RuntimeError>([&] { (void)generated_address(addressing, index); });
}

TEST(StaticSymbols, LookupNamesTheMissingSymbol) {
  const StaticSymbols symbols{{"veltra_static_complete", 0x4C100}, {"veltra_gelu_f16", 0x4D000}};
  EXPECT_EQ(symbol(symbols, kCompleteSymbol), 0x4C100u);
  EXPECT_EQ(kernel_symbol(symbols, "gelu_f16"), 0x4D000u);
  EXPECT_EQ(error_text<RuntimeError>([&] { (void)symbol(symbols, kWorkerBarrierSymbol); }),
            "static runtime has no veltra_static_worker_barrier symbol");
  EXPECT_EQ(error_text<RuntimeError>([&] { (void)kernel_symbol(symbols, "add_f16"); }),
            "static runtime has no veltra_add_f16 symbol");
}

// Object bounds are byte offsets, so {0, 64} is 16 words, and each segment keeps its object's
// bounds together with the start of its placement.
TEST(GeneratedCodeLayout, SegmentsStartWhereTheirObjectsArePlaced) {
  const auto program = program_with_objects({{0, 64}, {64, 96}});
  const std::vector<CodePlacement> placements{{0x60000, 0x60040}, {0x70000, 0x70100}};
  const auto layout = GeneratedCodeLayout::place(program, placements);
  EXPECT_EQ(layout.segments, (std::vector<CodeSegment>{{0, 64, 0x60000}, {64, 96, 0x70000}}));
}

TEST(GeneratedCodeLayout, RefusesMissingAndSmallPlacements) {
  const auto program = program_with_objects({{0, 64}, {64, 96}});
  const std::vector<CodePlacement> one{{0x60000, 0x60040}};
  EXPECT_EQ(error_text<RuntimeError>([&] { GeneratedCodeLayout::place(program, one); }),
            "generated object placement count differs from the program");
  // The second object needs 96 - 64 = 32 bytes but its placement gives only 0x1C = 28.
  const std::vector<CodePlacement> short_second{{0x60000, 0x60040}, {0x70000, 0x7001C}};
  EXPECT_EQ(error_text<RuntimeError>([&] { GeneratedCodeLayout::place(program, short_second); }),
            "generated object placement is too small");
  // A placement whose end lies below its start is reported as too small, not as a separate error.
  const std::vector<CodePlacement> reversed{{0x60040, 0x60000}, {0x70000, 0x70020}};
  EXPECT_EQ(error_text<RuntimeError>([&] { GeneratedCodeLayout::place(program, reversed); }),
            "generated object placement is too small");
}

TEST(GeneratedAddress, ContiguousChecksConversionThenOffsetThenAddress) {
  const GeneratedCodeAddressing at_base = ContiguousCode{0x4C000};
  EXPECT_EQ(generated_address(at_base, 0), 0x4C000u);
  // Index 5 is byte offset 20, so 0x4C000 + 0x14 = 0x4C014.
  EXPECT_EQ(generated_address(at_base, 5), 0x4C014u);
  const GeneratedCodeAddressing high = ContiguousCode{0xFFFFFFF0};
  EXPECT_EQ(generated_address(high, 3), 0xFFFFFFFCu);
  // 0xFFFFFFF0 + 3 × 4 still fits, but index 4 reaches 0x100000000.
  EXPECT_EQ(address_text(high, 4), "generated code address overflow");
  // 0x40000000 × 4 needs 33 bits, so the byte offset overflows before the base is added.
  EXPECT_EQ(address_text(at_base, 0x40000000), "generated code offset overflow");
  EXPECT_EQ(address_text(at_base, 0x100000000), kIntegerConversion);
}

TEST(GeneratedAddress, LayoutMapsWordsThroughTheirSegments) {
  const GeneratedCodeLayout layout{{{0, 64, 0x60000}, {64, 96, 0x70000}}};
  const GeneratedCodeAddressing addressing = &layout;
  EXPECT_EQ(generated_address(addressing, 0), 0x60000u);
  EXPECT_EQ(generated_address(addressing, 15), 0x6003Cu);
  EXPECT_EQ(generated_address(addressing, 16), 0x70000u);
  EXPECT_EQ(generated_address(addressing, 23), 0x7001Cu);
  // Index 24 is byte 96, the end of the last segment, so it already lies outside.
  EXPECT_EQ(address_text(addressing, 24), "generated code target is outside its objects");
  // Index × 4 wraps 64 bits here, so the layout path reports offset overflow rather than a missing
  // segment.
  EXPECT_EQ(address_text(addressing, 0x4000000000000000), "generated code offset overflow");
}

TEST(GeneratedAddress, LayoutChecksTheOffsetIntoItsSegment) {
  const GeneratedCodeLayout layout{{{0, 0x200000000, 0x1000}, {0x200000000, 0x200000010, 0xFFFFFFF8}}};
  const GeneratedCodeAddressing addressing = &layout;
  // Byte offset 0xFFFFEFFC plus segment start 0x1000 gives 0xFFFFFFFC, and one more word crosses
  // 2^32.
  EXPECT_EQ(generated_address(addressing, 0x3FFFFBFF), 0xFFFFFFFCu);
  EXPECT_EQ(address_text(addressing, 0x3FFFFC00), "generated code address overflow");
  // Byte offset 0x100000000 lies inside the first segment but cannot be converted to 32 bits.
  EXPECT_EQ(address_text(addressing, 0x40000000), kIntegerConversion);
  // Offsets past the first segment go through the second one.
  EXPECT_EQ(generated_address(addressing, 0x80000001), 0xFFFFFFFCu);
  // Index 0x80000001 is 4 bytes into the second segment, landing on 0xFFFFFFF8 + 4 = 0xFFFFFFFC,
  // and 8 bytes in overflows.
  EXPECT_EQ(address_text(addressing, 0x80000002), "generated code address overflow");
}

}  // namespace
}  // namespace ipu_runtime::static_codegen
