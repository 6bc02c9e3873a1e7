// The tile image linker: roots and reachability, next-fit placement into the
// executable regions, image bytes and runs, the linked symbol table and the
// debug events.
#include "ipu_elf/link.hpp"

#include <gtest/gtest.h>

#include "ipu_common/log.hpp"
#include "link_fixture.hpp"

namespace ipu_elf {
namespace {

using testing::link_error;
using testing::options;
using testing::TestObject;

// "start" in a 0x10-byte section calls "far" in a 0x20-byte section.
std::vector<std::uint8_t> two_section_object() {
  // The word at offset 0 of .text.start is relocated to far, which makes .text.far reachable from
  // the root start.
  TestObject o;
  const auto first = o.code(".text.start", 0x10, 4, 0x11);
  const auto second = o.code(".text.far", 0x20, 4, 0x22);
  o.global("start", first);
  const auto far = o.global("far", second);
  o.reloc(first, 0, far, 4);
  return o.bytes();
}

TEST(Link, SectionsMoveToTheNextRegionWithoutGapBytes) {
  // The regions are given out of address order. start's 0x10 bytes fill 0x1000..0x1010 exactly, so
  // far's 0x20 bytes go to 0x2000, and the image packs both sections with no bytes for the space
  // between regions.
  const auto image =
      testing::link_objects({two_section_object()}, options({{0x2000, 0x3000}, {0x1000, 0x1010}}));
  EXPECT_EQ(image.symbols, (std::map<std::string, std::uint32_t>{{"far", 0x2000}, {"start", 0x1000}}));
  // Each run is an image offset, a length and a target address: image bytes 0..0x10 load at
  // 0x1000, and bytes 0x10..0x30 load at 0x2000.
  EXPECT_EQ(image.runs, (std::vector<ImageRun>{{0, 0x10, 0x1000}, {0x10, 0x20, 0x2000}}));
  ASSERT_EQ(image.bytes.size(), 0x30u);
  // The relocation overwrites the 0x11 fill in the first word only, so byte 4 keeps it.
  EXPECT_EQ(testing::word_at(image.bytes, 0), 0x2000u) << "the call to far is relocated";
  EXPECT_EQ(image.bytes[4], 0x11);
  EXPECT_EQ(image.bytes[0x10], 0x22);
  EXPECT_EQ(image.bytes[0x2F], 0x22);
  EXPECT_EQ(image.entry, 0x1000u);
  // base is the relocation base from the options, not the lowest placed address.
  EXPECT_EQ(image.base, 0x4c000u);
}

TEST(Link, NextFitNeverReturnsToAnEarlierRegionAndKeepsAlignmentGaps) {
  TestObject o;
  const auto a = o.code(".a", 6, 2, 0xAA);  // 0x1000..0x1006
  const auto b = o.code(".b", 4, 8, 0xBB);  // aligned to 0x1008: two gap bytes
  const auto c = o.code(".c", 0x10, 4);     // does not fit 0x100c..0x1010: next region
  const auto d = o.code(".d", 4, 4, 0xDD);  // would fit the first region, follows c
  const auto bss = o.section(
      {.name = ".bss", .type = SHT_NOBITS, .flags = SHF_ALLOC | SHF_WRITE, .nobits_size = 8, .addralign = 4});
  const auto start = o.global("start", a);
  // Entries from .a to every other section's symbol make all five sections reachable from start,
  // and they are placed in the order they were added.
  for (auto s : {b, c, d, bss}) o.reloc(a, 0, o.section_symbol(s), 0);
  (void)start;
  // .bss is 4-aligned right after .d, at 0x2014. The second run therefore covers .c, .d and .bss:
  // 0x10 + 4 + 8 = 0x1C bytes, making the image 0xC + 0x1C = 0x28 bytes.
  const auto image = testing::link_objects({o.bytes()}, options({{0x1000, 0x1010}, {0x2000, 0x3000}}));
  EXPECT_EQ(image.runs, (std::vector<ImageRun>{{0, 6, 0x1000}, {8, 4, 0x1008}, {0xC, 0x1C, 0x2000}}))
      << "gap bytes belong to no run; sections that follow each other merge";
  ASSERT_EQ(image.bytes.size(), 0x28u);
  EXPECT_EQ(image.bytes[5], 0xAA);
  EXPECT_EQ(image.bytes[6], 0);
  EXPECT_EQ(image.bytes[7], 0) << "the alignment gap is zero";
  EXPECT_EQ(image.bytes[8], 0xBB);
  // Image offset 0x1C is 0xC + 0x10, which is where .d starts at 0x2010.
  EXPECT_EQ(image.bytes[0x1C], 0xDD);
  // .bss occupies image offsets 0x20..0x28 as zero bytes.
  EXPECT_EQ(image.bytes[0x20], 0) << "uninitialised data takes zero image bytes";
}

TEST(Link, AnEmptyRegionListLinksFromTheRelocationBase) {
  auto o = options({});
  // With no regions, the sections are laid out contiguously from this address, so far sits at
  // 0x4c010 + 0x10.
  o.relocation_base = 0x4c010;
  const auto image = testing::link_objects({two_section_object()}, o);
  EXPECT_EQ(image.runs, (std::vector<ImageRun>{{0, 0x30, 0x4c010}}));
  EXPECT_EQ(image.symbols.at("far"), 0x4c020u);
}

// In the overflow case, 0xFFFFFFF1 aligned up to 16 is 0x1_00000000, past 32 bits. In the fit
// case, 32 bytes are needed but each region holds 16. The message lists the regions sorted by
// address in decimal (4096 is 0x1000), together with their total size.
TEST(Link, RegionAndPlacementRulesFailWithTheirMessages) {
  struct Case {
    const char* what;
    std::vector<ExecutableRegion> regions;
    std::uint32_t align;
    const char* message;
  } cases[] = {
      {"empty region", {{0x1000, 0x2000}, {0x3000, 0x3000}}, 4, "invalid executable region"},
      {"reversed region", {{0x2000, 0x1000}}, 4, "invalid executable region"},
      {"alignment", {{0x1000, 0x2000}}, 12, "non-power-of-two section alignment"},
      {"aligned beyond 32 bits", {{0xFFFFFFF1, 0xFFFFFFFF}}, 16, "aligned address overflow"},
      {"no region holds it",
       {{0x2000, 0x2010}, {0x1000, 0x1010}},
       4,
       "retained section .text (32 bytes, alignment 4) cannot fit executable regions "
       "[(4096, 4112), (8192, 8208)] (32 bytes total, 0 image bytes already placed)"},
  };
  // Each case links one 0x20-byte .text, kept through start, under that case's regions and patched
  // alignment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestObject o;
    const auto text = o.code(".text", 0x20);
    o.global("start", text);
    auto bytes = o.bytes();
    testing::patch_section(bytes, text, testing::kShAddralign,
                           c.align);  // the writer refuses a bad alignment itself
    EXPECT_EQ(link_error({bytes}, options(c.regions)), c.message);
  }
}

// .a fills the first region exactly, and then .b's 256 bytes do not fit the 0x20-byte second
// region. The message counts 0x10 + 0x20 = 48 bytes of regions and the 16 bytes of .a already
// placed.
TEST(Link, TheFitFailureCountsImageBytesAlreadyPlaced) {
  TestObject o;
  const auto a = o.code(".a", 0x10);
  const auto b = o.code(".b", 0x100);
  o.global("start", a);
  o.reloc(a, 0, o.section_symbol(b), 0);
  EXPECT_EQ(link_error({o.bytes()}, options({{0x1000, 0x1010}, {0x2000, 0x2020}})),
            "retained section .b (256 bytes, alignment 4) cannot fit executable regions "
            "[(4096, 4112), (8192, 8224)] (48 bytes total, 16 image bytes already placed)");
}

TEST(Link, RootsMustBeNonLocalDefinitionsInASection) {
  // With no objects at all, the entry named in the options is reported as a missing retained
  // symbol, so the entry is itself one of the roots.
  EXPECT_EQ(link_error({}, options({{0x1000, 0x2000}}, "veltra_static_start")),
            "missing retained symbol veltra_static_start");
  TestObject o;
  const auto text = o.code(".text", 8);
  o.local("helper", text);
  o.global("start", text);
  o.writer.add_symbol({.name = "limit", .value = 0x100, .special_index = SHN_ABS});
  const auto bytes = o.bytes();
  auto with = [](std::vector<std::string> retained) {
    auto opts = options({{0x1000, 0x2000}});
    opts.retained = std::move(retained);
    return opts;
  };
  // A local cannot be a root, even though its section exists.
  EXPECT_EQ(link_error({bytes}, with({"helper"})), "missing retained symbol helper");
  // An absolute symbol has no section, so it cannot be a root.
  EXPECT_EQ(link_error({bytes}, with({"limit"})), "missing retained symbol limit");
  EXPECT_EQ(link_error({bytes}, options({{0x1000, 0x2000}}, "other")), "missing retained symbol other");
  // Linking the same object twice defines start twice.
  EXPECT_EQ(link_error({bytes, bytes}, options({{0x1000, 0x2000}})), "duplicate symbol start");
}

TEST(Link, RetainedSymbolsKeepTheirSectionsAndTheRestIsDropped) {
  TestObject o;
  const auto entry = o.code(".entry", 8);
  const auto dead = o.code(".dead", 8);
  const auto only_from_dead = o.code(".only_from_dead", 0x40);
  const auto kept = o.code(".kept", 4, 4, 0x77);
  const auto empty = o.code(".empty", 0);
  o.local("lost", only_from_dead);
  o.global("start", entry);
  o.global("dead_fn", dead);
  o.global("kept_fn", kept);
  o.global("empty_fn", empty);
  // .only_from_dead is reached only from .dead, and no root reaches .dead, so both are dropped
  // together with the local lost.
  o.reloc(dead, 0, o.section_symbol(only_from_dead), 4);
  auto opts = options({{0x1000, 0x2000}});
  // empty_fn's section is retained but has no bytes, so its symbol vanishes without an error.
  opts.retained = {"kept_fn", "empty_fn"};
  const auto image = testing::link_objects({o.bytes()}, opts);
  EXPECT_EQ(image.symbols, (std::map<std::string, std::uint32_t>{{"kept_fn", 0x1008}, {"start", 0x1000}}))
      << "symbols of dropped and empty sections vanish";
  // The image holds .entry's 8 bytes followed by .kept's 4; the dropped sections add nothing.
  EXPECT_EQ(image.bytes.size(), 12u);
  EXPECT_EQ(image.bytes[8], 0x77);
}

TEST(Link, TheEntryMustBeALinkedSymbol) {
  TestObject o;
  // A root in a zero-byte section does not fail as a missing retained symbol; it fails at the
  // later entry check.
  o.global("start", o.code(".empty", 0));
  EXPECT_EQ(link_error({o.bytes()}, options({{0x1000, 0x2000}})), "missing entry symbol start");
  TestObject data;
  data.global(
      "start",
      data.section({.name = ".tdata", .flags = SHF_ALLOC | SHF_WRITE | SHF_TLS, .contents = {1, 2, 3, 4}}));
  EXPECT_EQ(link_error({data.bytes()}, options({{0x1000, 0x2000}})), "missing entry symbol start")
      << "thread-local data is not a kept section";
}

TEST(Link, LinkedSymbolsIncludeLocalsAndRefuseDuplicates) {
  auto object_with_helper = [](std::string entry) {
    TestObject o;
    const auto text = o.code(".text", 8);
    const auto unused = o.code(".unused", 8);
    o.local("helper", text, 4);
    o.local("$d", text, 0, STT_NOTYPE);  // a mapping symbol, not a definition
    o.local("spare", unused);
    o.global(std::move(entry), text);
    o.writer.add_symbol({.name = "limit_" + std::string(1, 'a'),
                         .value = 0x1234,
                         .binding = STB_LOCAL,
                         .special_index = SHN_ABS});
    return o.bytes();
  };
  // helper sits at the .text address 0x1000 plus 4, and spare's .unused is unreachable and
  // dropped.
  const auto image = testing::link_objects({object_with_helper("start")}, options({{0x1000, 0x2000}}));
  EXPECT_EQ(image.symbols, (std::map<std::string, std::uint32_t>{{"helper", 0x1004}, {"start", 0x1000}}))
      << "local absolute and mapping symbols stay out";

  auto opts = options({{0x1000, 0x2000}});
  opts.retained = {"other"};
  // Both objects keep their .text, one through start and one through other, so their two local
  // helpers collide: locals of different objects share one symbol table.
  EXPECT_EQ(link_error({object_with_helper("start"), object_with_helper("other")}, opts),
            "duplicate symbol helper");
  // A local in a dropped section does not clash.
  TestObject second;
  second.local("spare", second.code(".text", 4));
  // Section index 1 is the .text created just above, so this spare lies in a kept section.
  second.global("other", 1);
  EXPECT_EQ(link_error({object_with_helper("start"), second.bytes()}, opts), std::nullopt);
}

TEST(Link, ExtraSymbolsOverrideAndResolveUndefinedReferences) {
  TestObject o;
  const auto text = o.code(".text", 8);
  o.global("start", text);
  o.global("table", text, 4, STT_OBJECT);
  const auto host = o.undefined("host_page");
  o.reloc(text, 0, host, 4, 8);
  const auto bytes = o.bytes();
  // The relocation names host_page, which no object defines.
  EXPECT_EQ(link_error({bytes}, options({{0x1000, 0x2000}})), "undefined symbol host_page");
  auto opts = options({{0x1000, 0x2000}});
  // host_page resolves the undefined reference, and table replaces the object's own address of
  // 0x1004.
  opts.extra_symbols = {{"host_page", 0x50000}, {"table", 0x99}};
  const auto image = testing::link_objects({bytes}, opts);
  // 0x50000 plus the addend 8.
  EXPECT_EQ(testing::word_at(image.bytes, 0), 0x50008u);
  EXPECT_EQ(image.symbols, (std::map<std::string, std::uint32_t>{
                               {"host_page", 0x50000}, {"start", 0x1000}, {"table", 0x99}}));
}

TEST(Link, LogsTheFourDebugEvents) {
  // The capture collects the log events of this scope; only those with target ipu_elf are
  // compared, in the order they were emitted.
  ipu_common::log::ScopedCapture capture;
  const auto image =
      testing::link_objects({two_section_object()}, options({{0x2000, 0x3000}, {0x1000, 0x1010}}));
  const auto events = capture.events();
  std::vector<std::string> messages;
  for (const auto& e : events) {
    if (e.target == "ipu_elf") messages.push_back(e.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"linking tile image", "retained reachable sections",
                                                "resolved linked symbols", "tile image linked"}));
  using V = ipu_common::log::FieldValue;
  const auto start = capture.find("linking tile image").at(0);
  EXPECT_EQ(*start.field("objects"), V(std::uint64_t{1}));
  EXPECT_EQ(*start.field("relocation_base"), V(std::string("0x4c000")));
  EXPECT_EQ(*start.field("regions"), V(std::string("[(8192, 12288), (4096, 4112)]"))) << "the caller's order";
  EXPECT_EQ(*start.field("entry"), V(std::string("start")));
  // Two sections are retained: .text.start and .text.far.
  EXPECT_EQ(*capture.find("retained reachable sections").at(0).field("sections"), V(std::uint64_t{2}));
  EXPECT_EQ(*capture.find("resolved linked symbols").at(0).field("symbols"),
            V(std::string(R"({"far": 8192, "start": 4096})")));
  const auto done = capture.find("tile image linked").at(0);
  EXPECT_EQ(*done.field("bytes"), V(std::uint64_t{0x30}));
  EXPECT_EQ(*done.field("symbols"), V(std::uint64_t{2}));
  // The entry is printed in hex, unlike the symbol map.
  EXPECT_EQ(*done.field("entry"), V(std::string("0x1000")));
}

TEST(Link, PlacementFindsPlacedSectionsOnly) {
  // Lookups match entries by the pair of their first two fields. (1, 1) selects the second entry,
  // whose last field 0x1004 is the address, while (0, 2) matches neither entry.
  const std::vector<PlacedSection> placed{{0, 1, 0, 4, 0x1000}, {1, 1, 4, 8, 0x1004}};
  EXPECT_EQ(placement(placed, 1, 1).address, 0x1004u);
  try {
    (void)placement(placed, 0, 2);
    FAIL() << "expected an error";
  } catch (const ElfError& e) {
    EXPECT_EQ(e.message(), "symbol refers to discarded section");
  }
}

}  // namespace
}  // namespace ipu_elf
