/*
 * Exercises the memory-element constraint helpers on hand-built kernel operand spans: resolving a
 * span to an allocation endpoint, merging per-tile constraint sets, deriving relocation
 * constraints, and validating spans against code reservations and static data. Every test shares
 * the seven-record table kRecords, whose records are addressed by position. Each case compares
 * either the returned value or the text from error_text, where "no error" means the call was
 * accepted. The cases pin the element layout the code uses: tile SRAM runs from 0x4c000 up to
 * 0xe8000, elements below 0x80000 are 16 KiB, and 0x80000..0x88000 is the interleaved 32 KiB
 * element. Every end is exclusive.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipu_runtime/packager/memory_element_constraints.hpp"
#include "packager_fixture.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::AllocationRecord;
using ipu_compiler::ResolvedKernelMemoryConstraints;
using ipu_compiler::ResolvedMemoryOperand;
using packager_test::error_text;

// Record 4 uses this as its byte count, so its end reaches the top of the 32-bit address space.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// Only tile, address and bytes are set; the kind, tensor and live range keep their defaults.
AllocationRecord record(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes) {
  return AllocationRecord{.tile = tile, .address = address, .bytes = bytes};
}

// A fixed span has no owning allocation, and it resolves to a FixedEndpoint at its address.
ResolvedMemoryOperand fixed(std::uint16_t tile, std::uint32_t address, std::uint32_t bytes) {
  return {std::nullopt, tile, address, bytes};
}

// An owned span names its allocation by index into kRecords.
ResolvedMemoryOperand owned(std::size_t allocation, std::uint16_t tile, std::uint32_t address,
                            std::uint32_t bytes) {
  return {allocation, tile, address, bytes};
}

// 0: tile 0 at 0x90000 (0x100 bytes); 1: tile 0 at 0x80000 (0x8000); 2: tile 1
// at 0x60000 (0x40); 3: tile 0 at 0x7fff0 (0x20); 4: tile 0 at 0x1000 with
// 0xffffffff bytes; 5: tile 0 at 0xfffffff0 (0x10); 6: tile 0 at 0x4c000 (0x8000).
const std::vector<AllocationRecord> kRecords = {record(0, 0x90000, 0x100), record(0, 0x80000, 0x8000),
                                                record(1, 0x60000, 0x40),  record(0, 0x7fff0, 0x20),
                                                record(0, 0x1000, kMax),   record(0, 0xfffffff0, 0x10),
                                                record(0, 0x4c000, 0x8000)};

TEST(AllocationEndpoint, ResolvesSpansAndRejectsThoseOutsideTheirAllocation) {
  struct Case {
    const char* name;
    ResolvedMemoryOperand span;
    std::optional<OperandEndpoint> endpoint;  // none: error `text`
    std::string text;
  };
  // Only the base has to lie inside the allocation. The span at 0x900f0 with 0x40 bytes resolves
  // to offset 0xf0 even though it ends at 0x130, past the record's 0x100 bytes. A zero-byte span
  // is rejected even when its base is inside. For the overflow case, record 4 starts at 0x1000, so
  // the offset 0xffffeff0 plus 0x2000 exceeds 2^32. The last case's offset 0 plus kMax lands
  // exactly on 0xffffffff and passes.
  const std::vector<Case> cases = {
      {"fixed", fixed(9, 0x12345, 0), FixedEndpoint{0x12345}, ""},
      {"inside", owned(0, 0, 0x90010, 0x10), AllocationEndpoint{0, 0x10}, ""},
      {"runs past the end", owned(0, 0, 0x900f0, 0x40), AllocationEndpoint{0, 0xf0}, ""},
      {"invalid index", owned(7, 0, 0x90000, 4), std::nullopt,
       "resolved kernel memory constraint has an invalid allocation index"},
      {"other tile", owned(0, 1, 0x90000, 4), std::nullopt,
       "resolved kernel memory constraint changes tiles"},
      {"below the allocation", owned(0, 0, 0x8fffc, 8), std::nullopt,
       "resolved kernel operand precedes its owning allocation"},
      {"zero bytes inside", owned(0, 0, 0x90010, 0), std::nullopt,
       "resolved kernel operand base lies outside its owning allocation"},
      {"starts at the end", owned(0, 0, 0x90100, 4), std::nullopt,
       "resolved kernel operand base lies outside its owning allocation"},
      {"offset plus bytes overflows", owned(4, 0, 0xfffffff0, 0x2000), std::nullopt,
       "resolved kernel operand access span overflows"},
      {"offset plus bytes reaches 2^32-1", owned(4, 0, 0x1000, kMax), AllocationEndpoint{4, 0}, ""},
  };
  for (const Case& c : cases) {
    // A fresh extent map is used for each case.
    std::map<std::size_t, std::uint32_t> extent;
    if (c.endpoint) {
      EXPECT_EQ(allocation_endpoint(kRecords, c.span, extent), *c.endpoint) << c.name;
    } else {
      EXPECT_EQ(error_text<RuntimeError>([&] { allocation_endpoint(kRecords, c.span, extent); }), c.text)
          << c.name;
      // A rejected span must leave nothing behind in the extent map.
      EXPECT_TRUE(extent.empty()) << c.name;
    }
  }
}

// The extent stores the largest end offset seen for each allocation. The first call ends at 0xf0 +
// 0x40 = 0x130, which is past the allocation's 0x100 bytes. The second call ends at 0x10 and does
// not lower that value. The fixed span adds no entry.
TEST(AllocationEndpoint, AccessedExtentKeepsTheLargestEndEvenPastTheAllocation) {
  std::map<std::size_t, std::uint32_t> extent;
  allocation_endpoint(kRecords, owned(0, 0, 0x900f0, 0x40), extent);
  allocation_endpoint(kRecords, owned(0, 0, 0x90000, 0x10), extent);
  allocation_endpoint(kRecords, fixed(0, 0x4c000, 4), extent);
  EXPECT_EQ(extent, (std::map<std::size_t, std::uint32_t>{{0, 0x130}}));
}

TEST(MergeKernelMemoryConstraints, ConcatenatesSortsAndDropsDuplicates) {
  const ResolvedMemoryOperand a = owned(0, 0, 0x90000, 8);
  const ResolvedMemoryOperand b = fixed(1, 0x50000, 8);
  const ResolvedMemoryOperand c = owned(1, 0, 0x80000, 8);
  std::vector<ResolvedKernelMemoryConstraints> tiles(2);
  // Each tile's set is given as accesses, classes and separations.
  tiles[0] = {{a, b}, {c}, {{b, a}}};
  tiles[1] = {{a}, {c}, {{b, a}, {a, c}}};
  const ResolvedKernelMemoryConstraints merged = merge_kernel_memory_constraints(std::move(tiles));
  // The accesses a, b and a are concatenated, sorted and deduplicated into b then a. The pair {b,
  // a} occurs on both tiles but is kept only once.
  EXPECT_EQ(merged.accesses, (std::vector{b, a}));
  EXPECT_EQ(merged.classes, (std::vector{c}));
  EXPECT_EQ(merged.separations, (std::vector<ipu_compiler::MemorySeparation>{{b, a}, {a, c}}));
}

// Each case puts a single span in the classes list. Record 1 covers exactly the interleaved
// element 0x80000..0x88000 and is accepted whole. A span 0x10 bytes longer is rejected. Record 3
// starts below 0x80000, and record 5 wraps past 2^32. A fixed span must lie fully inside the
// element, so a zero-byte span at 0x88000 fails.
TEST(RelocationConstraints, InterleavedClasses) {
  struct Case {
    const char* name;
    ResolvedMemoryOperand span;
    std::string text;  // "no error" when accepted
  };
  const std::vector<Case> cases = {
      {"whole interleaved allocation", owned(1, 0, 0x80000, 0x8000), "no error"},
      {"not at the allocation start", owned(1, 0, 0x80010, 0x10),
       "interleaved kernel operand is not allocation-aligned"},
      {"allocation below the element", owned(3, 0, 0x7fff0, 0x20),
       "kernel allocation is outside required interleaved memory"},
      {"ends past the element", owned(1, 0, 0x80000, 0x8010),
       "kernel allocation is outside required interleaved memory"},
      {"address overflows", owned(5, 0, 0xfffffff0, 0x20), "interleaved kernel allocation address overflow"},
      {"fixed inside", fixed(0, 0x87ff0, 0x10), "no error"},
      {"fixed ends past the element", fixed(0, 0x87ff0, 0x20),
       "fixed kernel operand is outside interleaved memory"},
      {"fixed below", fixed(0, 0x7fff0, 0x8), "fixed kernel operand is outside interleaved memory"},
      {"fixed at the element end", fixed(0, 0x88000, 0x0),
       "fixed kernel operand is outside interleaved memory"},
      {"fixed overflows", fixed(0, 0xfffffff0, 0x20), "fixed interleaved operand span overflow"},
  };
  for (const Case& c : cases) {
    ResolvedKernelMemoryConstraints constraints;
    // A new constraint set is built for each case.
    constraints.classes = {c.span};
    EXPECT_EQ(error_text<RuntimeError>([&] { relocation_memory_constraints(kRecords, constraints); }), c.text)
        << c.name;
  }
  // Classes and accesses both feed the accessed extent. Allocation 1 is recorded at its full
  // 0x8000 bytes, and allocation 0 at 0x90008 - 0x90000 + 8 = 0x10.
  ResolvedKernelMemoryConstraints constraints;
  constraints.classes = {owned(1, 0, 0x80000, 0x8000)};
  constraints.accesses = {owned(0, 0, 0x90008, 0x8)};
  const RelocationMemoryConstraints derived = relocation_memory_constraints(kRecords, constraints);
  // Only allocations named in classes become required interleaved.
  EXPECT_EQ(derived.required_interleaved, (std::set<std::size_t>{1}));
  EXPECT_EQ(derived.accessed_extent, (std::map<std::size_t, std::uint32_t>{{0, 0x10}, {1, 0x8000}}));
}

TEST(RelocationConstraints, SeparationsBecomeRelationsAndSelfSeparations) {
  ResolvedKernelMemoryConstraints constraints;
  const ResolvedMemoryOperand in0 = owned(0, 0, 0x90000, 0x10);
  const ResolvedMemoryOperand in1 = owned(1, 0, 0x80000, 0x20);
  const ResolvedMemoryOperand fixed_span = fixed(0, 0x50000, 0x40);
  // Allocation 6 spans two 16 KiB elements: 0x4c000.. and 0x50000...
  const ResolvedMemoryOperand low = owned(6, 0, 0x4c000, 0x100);
  const ResolvedMemoryOperand high = owned(6, 0, 0x50000, 0x80);
  // The same pair {in0, in1} is given twice. The two fixed spans at 0x4c000 and 0x54000 lie in
  // different 16 KiB elements.
  constraints.separations = {
      {in0, in1}, {in0, in1}, {fixed_span, in0}, {high, low}, {fixed(0, 0x4c000, 4), fixed(0, 0x54000, 4)}};
  const RelocationMemoryConstraints derived = relocation_memory_constraints(kRecords, constraints);

  using Rel = MemoryElementRelation;
  // Each separation is recorded from the side of every allocation it involves, so allocations 0
  // and 1 each list the other. The repeated pair yields a single relation. The fixed span appears
  // only under allocation 0. The pair of two fixed spans produces no relation.
  EXPECT_EQ(derived.relations,
            (std::map<std::size_t, std::vector<Rel>>{
                {0, {{Rel::OtherAllocation, 0, 0x20, 1, 0, 0x10}, {Rel::Fixed, 0x50000, 0x40, 0, 0, 0x10}}},
                {1, {{Rel::OtherAllocation, 0, 0x10, 0, 0, 0x20}}}}));
  // The high and low spans share allocation 6, so they become a self separation rather than a
  // relation. It is stored low part first: offset 0 with 0x100 bytes, then offset 0x50000 -
  // 0x4c000 = 0x4000 with 0x80 bytes.
  EXPECT_EQ(derived.self_separations,
            (std::map<std::size_t, std::vector<SelfSeparation>>{{6, {{0, 0x100, 0x4000, 0x80}}}}));
  EXPECT_TRUE(derived.required_interleaved.empty());
  // Allocation 6's extent is the high part's end, 0x4000 + 0x80 = 0x4080.
  EXPECT_EQ(derived.accessed_extent,
            (std::map<std::size_t, std::uint32_t>{{0, 0x10}, {1, 0x20}, {6, 0x4080}}));
}

TEST(RelocationConstraints, SeparationErrors) {
  struct Case {
    const char* name;
    ipu_compiler::MemorySeparation pair;
    std::string text;
  };
  // 0x90000 and 0x90080 fall in the same element of allocation 0. 0x4c000 and 0x4fff0 share one 16
  // KiB element. 0x4b000 is below SRAM. 0x90100 is exactly at allocation 0's end, so the second
  // span fails to resolve.
  const std::vector<Case> cases = {
      {"different tiles",
       {owned(0, 0, 0x90000, 4), owned(2, 1, 0x60000, 4)},
       "one kernel memory-element constraint spans multiple tiles"},
      {"one allocation, one element",
       {owned(0, 0, 0x90000, 4), owned(0, 0, 0x90080, 4)},
       "two operands in one allocation require distinct memory elements"},
      {"fixed spans in one element",
       {fixed(0, 0x4c000, 4), fixed(0, 0x4fff0, 4)},
       "fixed kernel operands require distinct memory elements"},
      {"fixed span outside SRAM",
       {fixed(0, 0x4b000, 4), fixed(0, 0x90000, 4)},
       "first kernel operand span is outside tile SRAM"},
      {"unresolvable second span",
       {owned(0, 0, 0x90000, 4), owned(0, 0, 0x90100, 4)},
       "resolved kernel operand base lies outside its owning allocation"},
  };
  for (const Case& c : cases) {
    ResolvedKernelMemoryConstraints constraints;
    constraints.separations = {c.pair};
    EXPECT_EQ(error_text<RuntimeError>([&] { relocation_memory_constraints(kRecords, constraints); }), c.text)
        << c.name;
  }
}

TEST(EffectiveElements, SpansShareAnElementWhenTheyTouchTheSameIndex) {
  struct Case {
    std::uint32_t a, a_bytes, b, b_bytes;
    std::string answer;
  };
  // The second case is false because 0x4ffff and 0x50000 sit in neighbouring 16 KiB elements. The
  // fourth case is true because 0x7fff0 plus 0x20 crosses into the 0x80000 element. The fifth case
  // is false because 0x7fff0 plus 0x10 ends exactly at 0x80000. 0xe0000 and 0xe7ff0 share the top
  // 32 KiB element. A zero-byte span, or one that crosses 0x4c000 or 0xe8000, is rejected.
  const std::vector<Case> cases = {
      {0x4c000, 4, 0x4fff0, 4, "true"},
      {0x4ffff, 1, 0x50000, 4, "false"},
      {0x80000, 4, 0x87ff0, 0x10, "true"},
      {0x7fff0, 0x20, 0x80010, 4, "true"},
      {0x7fff0, 0x10, 0x80000, 4, "false"},
      {0xe7ff0, 0x10, 0xe0000, 4, "true"},
      {0x4c000, 0, 0x4c000, 4, "first kernel operand span is outside tile SRAM"},
      {0x4c000, 4, 0xe7ff0, 0x11, "second kernel operand span is outside tile SRAM"},
      {0x4c000, 4, 0xfffffff0, 0x20, "second kernel operand span is outside tile SRAM"},
      {0x4bfff, 4, 0x4c000, 4, "first kernel operand span is outside tile SRAM"},
  };
  for (const Case& c : cases) {
    std::string answer;
    const std::string text = error_text<RuntimeError>([&] {
      answer = memory_spans_share_effective_element(c.a, c.a_bytes, c.b, c.b_bytes) ? "true" : "false";
    });
    // The boolean answer is compared only when no error was raised; otherwise the error text is
    // compared.
    EXPECT_EQ(text == "no error" ? answer : text, c.answer) << std::hex << c.a << " " << c.b;
  }
}

TEST(EffectiveElements, ReservationsAreWholeElementsMerged) {
  // A range is widened to the whole elements it touches, and touching elements are merged.
  // 0x58010..0x5c010 touches 0x58000..0x5c000 and 0x5c000..0x60000, which merge into one range.
  EXPECT_EQ(effective_element_reservations(true, {0x58010, 0x5c010}), (AddressRanges{{0x58000, 0x60000}}));
  EXPECT_EQ(effective_element_reservations(true, {0x7ff00, 0x80001}), (AddressRanges{{0x7c000, 0x88000}}));
  // With the flag false, or for an empty range, nothing is reserved.
  EXPECT_TRUE(effective_element_reservations(false, {0x58010, 0x5c010}).empty());
  EXPECT_TRUE(effective_element_reservations(true, {0x58010, 0x58010}).empty());
  const AddressRanges a = {{0x58000, 0x58010}, {0x64000, 0x64004}};
  const AddressRanges b = {{0x5c000, 0x5c004}, {0x70000, 0x70000}};
  // The two-list form merges both lists' elements. a's 0x58000 element and b's 0x5c000 element
  // join into 0x58000..0x60000, and b's empty range adds nothing.
  EXPECT_EQ(effective_element_reservations(a, b), (AddressRanges{{0x58000, 0x60000}, {0x64000, 0x68000}}));
  EXPECT_EQ(error_text<RuntimeError>([] {
              // The range ends past 0xe8000, so it lies outside tile SRAM.
              effective_element_reservations(true, {0xe0000, 0xe8010});
            }),
            "executable memory range 0xe0000..0xe8010 is outside tile SRAM");
  // This range starts below SRAM's 0x4c000 start.
  const AddressRanges outside = {{0x40000, 0x4c010}};
  EXPECT_EQ(error_text<RuntimeError>([&] { effective_element_reservations({}, outside); }),
            "executable memory range 0x40000..0x4c010 is outside tile SRAM");
}

TEST(ValidateDataElementSeparation, FirstOverlappingPairFails) {
  const AddressRanges reserved = {{0x58000, 0x5c000}, {0x60000, 0x64000}};
  EXPECT_EQ(packager_test::error_text(
                validate_data_element_separation(3, AddressRanges{{0x5c000, 0x60000}}, reserved)),
            "no error");
  // Data ranges are checked in the order given. 0x63ff0..0x64010 is reported before
  // 0x58000..0x58004, even though the later range also overlaps. The message names the reserved
  // range that was hit.
  EXPECT_EQ(
      packager_test::error_text(validate_data_element_separation(
          3, AddressRanges{{0x5c000, 0x60000}, {0x63ff0, 0x64010}, {0x58000, 0x58004}}, reserved)),
      "static runtime data on tile 3 at 0x63ff0..0x64010 shares executable memory element 0x60000..0x64000");
  // The result is an optional error that is empty when validation passes. An empty list on either
  // side passes.
  EXPECT_FALSE(validate_data_element_separation(0, {}, reserved));
  EXPECT_FALSE(validate_data_element_separation(0, reserved, {}));
}

TEST(ValidateKernelMemoryConstraints, ChecksAccessesClassesAndSeparationsInOrder) {
  // Tile 0 holds code in 0x58000..0x60000; tile 1 holds none.
  const std::vector<AddressRanges> reservations = {{{0x58000, 0x60000}}};
  struct Case {
    const char* name;
    ResolvedKernelMemoryConstraints constraints;
    std::string text;
  };
  // In the clean case a tile-1 access at 0x58000 passes because tile 1 holds no code. Here a
  // separation between spans on different tiles is accepted. Accesses are checked first, then
  // classes, then separations. A separation's span in code is reported before any check that they
  // share an element.
  const std::vector<Case> cases = {
      {"clean",
       {{fixed(0, 0x60000, 4), fixed(1, 0x58000, 4)},
        {fixed(0, 0x80000, 0x8000)},
        {{fixed(0, 0x60000, 4), fixed(0, 0x64000, 4)}, {fixed(0, 0x60000, 4), fixed(1, 0x60000, 4)}}},
       "no error"},
      {"tile outside",
       {{fixed(2, 0x60000, 4)}, {}, {}},
       "kernel memory constraint references a tile outside the executable"},
      {"outside SRAM", {{fixed(0, 0xe7ff0, 0x20)}, {}, {}}, "kernel operand span is outside tile SRAM"},
      {"access in a code element",
       {{fixed(0, 0x5fff0, 0x20)}, {}, {}},
       "kernel operand on tile 0 at 0x5fff0..0x60010 touches executable element 0x58000..0x60000"},
      {"class outside interleaved",
       {{}, {fixed(0, 0x88000, 4)}, {}},
       "kernel operand on tile 0 at 0x88000..0x88004 is outside required interleaved memory"},
      {"class end past interleaved",
       {{}, {fixed(1, 0x80000, 0x8010)}, {}},
       "kernel operand on tile 1 at 0x80000..0x88010 is outside required interleaved memory"},
      {"class in a code element",
       {{}, {fixed(0, 0x5c000, 4)}, {}},
       "kernel operand on tile 0 at 0x5c000..0x5c004 touches executable element 0x58000..0x60000"},
      {"separation sharing",
       {{}, {}, {{fixed(1, 0x80000, 4), fixed(1, 0x87ff0, 0x10)}}},
       "kernel operand spans on tile 1 at 0x80000..0x80004 and 0x87ff0..0x88000 share an effective memory "
       "element"},
      {"separation second span in code",
       {{}, {}, {{fixed(0, 0x60000, 4), fixed(0, 0x58000, 4)}}},
       "kernel operand on tile 0 at 0x58000..0x58004 touches executable element 0x58000..0x60000"},
      {"accesses before classes",
       {{fixed(0, 0x58000, 4)}, {fixed(0, 0x90000, 4)}, {}},
       "kernel operand on tile 0 at 0x58000..0x58004 touches executable element 0x58000..0x60000"},
  };
  for (const Case& c : cases) {
    // Here error_text takes the returned optional error rather than a throwing call.
    EXPECT_EQ(error_text(validate_kernel_memory_constraints(c.constraints, reservations, 2)), c.text)
        << c.name;
  }
}

// Static data lies only on tile 0; tile 1 has none.
TEST(ValidateKernelAccessesAgainstStaticData, FirstOverlapFails) {
  const std::vector<AddressRanges> data = {{{0x60000, 0x60100}}, {}};
  struct Case {
    std::vector<ResolvedMemoryOperand> accesses;
    std::string text;
  };
  // Ends are exclusive, so 0x60100 and 0x5ff00 + 0x100 both pass. 0xffffffe0 + 0x1f ends at
  // 0xffffffff and fits, while 0xfffffff0 + 0x20 overflows. Tile 2 is past the two-entry data
  // list.
  const std::vector<Case> cases = {
      {{fixed(0, 0x60100, 4), fixed(0, 0x5ff00, 0x100), fixed(1, 0x60000, 4)}, "no error"},
      {{fixed(0, 0x600f0, 0x20)},
       "kernel operand on tile 0 at 0x600f0..0x60110 overlaps static runtime data at 0x60000..0x60100"},
      {{fixed(0, 0xfffffff0, 0x20)}, "kernel operand span overflows tile address space"},
      {{fixed(0, 0xffffffe0, 0x1f)}, "no error"},
      {{fixed(2, 0x60000, 4)}, "kernel operand references a tile outside the static layout"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_text(validate_kernel_accesses_against_static_data(c.accesses, data)), c.text);
  }
}

}  // namespace
}  // namespace ipu_runtime
