// The tile image linker's relocation pass: how entries resolve to their
// targets, the errors of each rule, and links that share parsed objects.
#include <gtest/gtest.h>

#include <functional>

#include "ipu_common/parallel.hpp"
#include "ipu_elf/link.hpp"
#include "link_fixture.hpp"

namespace ipu_elf {
namespace {

using testing::link_error;
using testing::options;
using testing::TestObject;
using testing::word_at;

// The caller's 0x18-byte .text starts at the region start 0x4c010. Its 8-aligned .rodata follows
// directly at 0x4c028, and the callee's .text follows at 0x4c030. Every relocated word below can
// be traced from these addresses, and the 0xEE fill shows which bytes the relocations leave alone.
TEST(LinkRelocation, EntriesResolveToSectionsSymbolsAndOtherObjects) {
  TestObject caller;
  const auto text = caller.code(".text", 0x18, 4, 0xEE);
  const auto data = caller.code(".rodata", 8, 8);
  const auto data_section = caller.section_symbol(data);
  const auto helper = caller.local("helper", text, 0x10);
  // An absolute symbol's value is its address, and this global one appears in the linked symbol
  // table unchanged.
  const auto limit = caller.writer.add_symbol({.name = "limit", .value = 0xE8000, .special_index = SHN_ABS});
  const auto kernel = caller.undefined("veltra_kernel");
  caller.global("start", text);
  caller.reloc(text, 0x0, data_section, 4, 4);        // section + addend
  caller.reloc(text, 0x4, helper, 4, -8);             // symbol + st_value + addend
  caller.reloc(text, 0x8, limit, 4, 0);               // absolute
  caller.reloc(text, 0xC, kernel, 6, 0);              // another object's definition, base-relative words
  caller.reloc(text, 0x10, helper, 4, 0x100, false);  // REL: the addend is 0 whatever the field holds
  TestObject callee;
  callee.global("veltra_kernel", callee.code(".text", 8), 4);

  const auto image = testing::link_objects({caller.bytes(), callee.bytes()}, options({{0x4c010, 0x80000}}));
  // .text at 0x4c010, .rodata at 0x4c028, the kernel's .text at 0x4c030.
  EXPECT_EQ(word_at(image.bytes, 0x0), 0x4c02cu);
  // helper is .text + 0x10 = 0x4c020, and the addend -8 gives 0x4c018.
  EXPECT_EQ(word_at(image.bytes, 0x4), 0x4c018u);
  EXPECT_EQ(word_at(image.bytes, 0x8), 0xE8000u);
  EXPECT_EQ(word_at(image.bytes, 0xC), 0xEEEE000Du) << "(0x4c034 - 0x4c000) / 4 in the low half-word";
  // The REL entry ignores both the 0x100 handed to the writer and the 0xEE bytes in the field, so
  // helper alone gives 0x4c020.
  EXPECT_EQ(word_at(image.bytes, 0x10), 0x4c020u);
  // Offset 0x14 has no entry, so the fill survives.
  EXPECT_EQ(word_at(image.bytes, 0x14), 0xEEEEEEEEu);
  EXPECT_EQ(image.symbols.at("limit"), 0xE8000u);
  // veltra_kernel's value 4 is added to the callee's section address 0x4c030.
  EXPECT_EQ(image.symbols.at("veltra_kernel"), 0x4c034u);
}

TEST(LinkRelocation, EveryRuleFailsWithItsMessage) {
  struct Case {
    const char* what;
    std::function<void(TestObject&, std::uint32_t text)> add;
    const char* message;
  };
  // Worked values for a .text at 0x1000: the negative case gives 0x1000 - 0x1001 = -1. The
  // field-check case gives 0x1000 + 0x10000 = 0x11000, which type 2 cannot represent. The outside
  // case puts a four-byte word at offset 6 of an 8-byte section. Symbol index 0 is the null
  // symbol.
  const Case cases[] = {
      {"no target", [](TestObject& o, auto text) { o.reloc(text, 0, 0, 4); },
       "unsupported relocation target Absolute"},
      {"symbol in an empty section",
       [](TestObject& o, auto text) { o.reloc(text, 0, o.local("nothing", o.code(".empty", 0)), 4); },
       "symbol refers to discarded section"},
      {"section that is never kept",
       [](TestObject& o, auto text) {
         // .comment carries no SHF_ALLOC flag, so the linker never keeps it and its section symbol
         // counts as discarded.
         o.reloc(text, 0, o.section_symbol(o.section({.name = ".comment", .contents = {1, 2, 3, 4}})), 4);
       },
       "symbol refers to discarded section"},
      {"file symbol",
       [](TestObject& o, auto text) {
         // A file symbol is marked SHN_ABS, yet the linker reports it as having no section instead
         // of using its value as an absolute address.
         o.reloc(text, 0,
                 o.writer.add_symbol(
                     {.name = "a.c", .type = STT_FILE, .binding = STB_LOCAL, .special_index = SHN_ABS}),
                 4);
       },
       "relocation symbol has no section"},
      {"common symbol",
       [](TestObject& o, auto text) {
         // SHN_COMMON is refused with the same message as the file symbol.
         o.reloc(text, 0,
                 o.writer.add_symbol({.name = "buf", .type = STT_OBJECT, .special_index = SHN_COMMON}), 4);
       },
       "relocation symbol has no section"},
      {"undefined", [](TestObject& o, auto text) { o.reloc(text, 0, o.undefined("nowhere"), 4); },
       "undefined symbol nowhere"},
      {"negative", [](TestObject& o, auto text) { o.reloc(text, 0, o.section_symbol(text), 4, -0x1001); },
       "negative relocation value"},
      {"field check passes through",
       [](TestObject& o, auto text) { o.reloc(text, 0, o.section_symbol(text), 2, 0x10000); },
       "unrepresentable relocation type 2 value 0x11000"},
      {"unknown type", [](TestObject& o, auto text) { o.reloc(text, 0, o.section_symbol(text), 11); },
       "unknown Colossus relocation 11"},
      {"outside the image", [](TestObject& o, auto text) { o.reloc(text, 6, o.section_symbol(text), 4); },
       "relocation outside section"},
  };
  // Each case gets a fresh object whose 8-byte .text is kept through start, so only the added
  // entry can fail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestObject o;
    const auto text = o.code(".text", 8);
    o.global("start", text);
    c.add(o, text);
    // link_error also expects the failure to be of kind Link.
    EXPECT_EQ(link_error({o.bytes()}, options({{0x1000, 0x2000}})), c.message);
  }
}

// .text sits at 0xFFFFFFF0, so the local at offset 0x20 would land at 0x1_00000010, past 32 bits.
// The link fails even though no relocation refers to that symbol.
TEST(LinkRelocation, SymbolAddressesMustFitThirtyTwoBits) {
  TestObject o;
  const auto text = o.code(".text", 8);
  o.global("start", text);
  o.local("beyond", text, 0x20, STT_OBJECT);
  EXPECT_EQ(link_error({o.bytes()}, options({{0xFFFFFFF0, 0xFFFFFFFF}})), "symbol address overflow");
}

TEST(LinkRelocation, UnreadableObjectsAreObjectErrors) {
  TestObject o;
  o.global("start", o.code(".text", 8));
  // The first input is only an ELF magic plus two identification bytes. The second input places a
  // three-byte object after a readable one.
  const std::vector<std::vector<std::uint8_t>> cases[] = {{{0x7F, 'E', 'L', 'F', 1, 1}},
                                                          {o.bytes(), {1, 2, 3}}};
  for (const auto& objects : cases) {
    try {
      (void)testing::link_objects(objects, options({{0x1000, 0x2000}}));
      ADD_FAILURE() << "expected an error";
    } catch (const ElfError& e) {
      // Input that cannot be parsed fails as an Object error, distinct from the Link errors of the
      // linking rules.
      EXPECT_EQ(e.kind(), ElfError::Kind::Object) << e.debug();
    }
  }
}

// A compressed section marked allocated (which libelf refuses to
// decompress): its contents cannot be read, which fails only a link that
// places it.
TEST(LinkRelocation, UnreadableContentsFailOnlyALinkThatPlacesThem) {
  TestObject o;
  o.global("start", o.code(".text", 8));
  const auto packed =
      o.section({.name = ".packed", .contents = std::vector<std::uint8_t>(256, 0x42), .compress = true});
  o.global("packed_fn", packed);
  auto bytes = o.bytes();
  // The flags are patched after writing so that the section is both compressed and allocated; the
  // compressed bytes stay as the writer produced them.
  testing::patch_section(bytes, packed, testing::kShFlags, SHF_ALLOC | SHF_EXECINSTR | SHF_COMPRESSED);

  // No relocation reaches .packed and no root names it, so its unreadable contents are never read.
  EXPECT_EQ(link_error({bytes}, options({{0x1000, 0x2000}})), std::nullopt);
  auto retaining = options({{0x1000, 0x2000}});
  // Naming packed_fn as a root keeps .packed, and reading it then fails as an Object error.
  retaining.retained = {"packed_fn"};
  try {
    (void)testing::link_objects({bytes}, retaining);
    ADD_FAILURE() << "expected an error";
  } catch (const ElfError& e) {
    EXPECT_EQ(e.kind(), ElfError::Kind::Object) << e.debug();
  }
}

// A runtime object shared by every tile plus one generated object per tile
// whose entry calls into the runtime at a tile-dependent offset.
TEST(LinkRelocation, LinksSharingParsedObjectsAcrossThreadsMatchLinksFromBytes) {
  TestObject runtime;
  const auto code = runtime.code(".text.runtime", 0x40, 8, 0x5A);
  runtime.global("veltra_static_barrier", code, 0x10);
  const auto runtime_bytes = runtime.bytes();
  // The runtime is parsed once, and this same ParsedObject is handed to every concurrent link
  // below.
  const ParsedObject shared(runtime_bytes);

  constexpr std::size_t kTiles = 64;
  auto tile_object = [](std::size_t tile) {
    TestObject o;
    // The section size cycles through 8, 12, 16, 20 and 24 bytes with tile % 5, so the runtime
    // lands at a different address per tile; for example, tile 7 gives 16 bytes.
    const auto text = o.code(".text", 8 + 4 * static_cast<std::uint32_t>(tile % 5));
    o.global("veltra_static_start", text);
    // The addend 4 * tile makes each tile's relocated word differ, even between tiles whose
    // sections have the same size.
    o.reloc(text, 4, o.undefined("veltra_static_barrier"), 9, static_cast<std::int32_t>(4 * tile));
    return o.bytes();
  };
  // With no regions, every tile links from the relocation base 0x4c000.
  auto opts = options({}, "veltra_static_start");
  const auto parallel = ipu_common::parallel_map_ordered(kTiles, [&](std::size_t tile) {
    const ParsedObject own(tile_object(tile));
    const std::vector<const ParsedObject*> objects{&own, &shared};
    // Each link receives the tile's own object first and the shared runtime second, the same order
    // used by the byte link below.
    return link(objects, opts);
  });
  for (std::size_t tile = 0; tile < kTiles; ++tile) {
    SCOPED_TRACE(tile);
    // The reference links the same two objects from bytes on this thread, parsing both afresh.
    const auto expected = testing::link_objects({tile_object(tile), runtime_bytes}, opts);
    EXPECT_EQ(parallel[tile].bytes, expected.bytes);
    EXPECT_EQ(parallel[tile].symbols, expected.symbols);
    EXPECT_EQ(parallel[tile].runs, expected.runs);
  }
}

}  // namespace
}  // namespace ipu_elf
