// Objects written by ObjectWriter read back through ObjectReader with every
// section, symbol and relocation.
#include "ipu_elf/object_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/object_reader.hpp"

namespace ipu_elf {
namespace {

// Each int is cut to its low byte, so callers can write byte values in a braced list.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Copies the reader's span into a vector so that contents can be compared with ==.
std::vector<std::uint8_t> span_bytes(std::span<const std::uint8_t> s) { return {s.begin(), s.end()}; }

TEST(ObjectWriter, ObjectsReadBackWithEverySectionSymbolAndRelocation) {
  ObjectWriter writer;
  const std::vector<std::uint8_t> code = bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const std::vector<std::uint8_t> data = bytes({0xAA, 0xBB, 0xCC, 0xDD});
  std::vector<std::uint8_t> notes(3000);
  for (std::size_t i = 0; i < notes.size(); ++i) notes[i] = static_cast<std::uint8_t>(i % 7);
  const auto text = writer.add_section(
      {.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR, .contents = code, .addralign = 8});
  const auto rodata =
      writer.add_section({.name = ".data", .flags = SHF_ALLOC | SHF_WRITE, .contents = data, .addralign = 4});
  const auto bss = writer.add_section({.name = ".bss",
                                       .type = SHT_NOBITS,
                                       .flags = SHF_ALLOC | SHF_WRITE,
                                       .nobits_size = 64,
                                       .addralign = 16});
  // The 3000 bytes repeat a 7-byte pattern, so the compressed size stored in the header is
  // smaller.
  const auto comment = writer.add_section({.name = ".comment", .contents = notes, .compress = true});
  // Section indices start at 1 because index 0 is the null section.
  EXPECT_EQ((std::vector<std::uint32_t>{text, rodata, bss, comment}),
            (std::vector<std::uint32_t>{1, 2, 3, 4}));

  const auto file = writer.add_symbol(
      {.name = "kernel.cpp", .type = STT_FILE, .binding = STB_LOCAL, .special_index = SHN_ABS});
  const auto local = writer.add_symbol(
      {.name = "helper", .section = text, .value = 8, .size = 4, .type = STT_FUNC, .binding = STB_LOCAL});
  const auto entry = writer.add_symbol(
      {.name = "veltra_kernel", .section = text, .size = 8, .type = STT_FUNC, .extended_index = true});
  const auto table = writer.add_symbol({.name = "table", .section = rodata, .size = 4, .type = STT_OBJECT});
  const auto external = writer.add_symbol({.name = "veltra_other"});
  const auto absolute = writer.add_symbol({.name = "limit", .value = 0xE8000, .special_index = SHN_ABS});
  // Symbol 0 is the null symbol, so the first added symbol gets index 1 and the sixth gets index
  // 6.
  EXPECT_EQ(file, 1u);
  EXPECT_EQ(absolute, 6u);

  writer.add_relocation(text, {.offset = 0, .symbol = table, .type = 3, .addend = 4});
  writer.add_relocation(text, {.offset = 4, .symbol = external, .type = 9, .addend = -8});
  writer.add_relocation(text, {.offset = 8, .symbol = local, .type = 14, .addend = 0, .rela = false});
  writer.add_relocation(rodata, {.offset = 0, .symbol = entry, .type = 4, .addend = 0x10});

  ObjectReader reader(writer.write());
  EXPECT_EQ(reader.elf_class(), ELFCLASS32);
  EXPECT_EQ(reader.file_type(), ET_REL);
  EXPECT_EQ(reader.machine(), kColossusMachine);

  std::vector<std::string> names;
  for (const auto& s : reader.sections()) names.push_back(s.name.value_or("?"));
  // The relocation sections follow the user sections. .text has both RELA and REL entries, so it
  // gets both .rela.text and .rel.text, and .symtab_shndx appears because of the extended-index
  // symbol.
  EXPECT_EQ(names,
            (std::vector<std::string>{"", ".text", ".data", ".bss", ".comment", ".rela.text", ".rel.text",
                                      ".rela.data", ".symtab", ".symtab_shndx", ".strtab", ".shstrtab"}));
  const auto& sections = reader.sections();
  EXPECT_EQ(sections[text].flags, SHF_ALLOC | SHF_EXECINSTR);
  EXPECT_EQ(sections[text].addralign, 8u);
  EXPECT_EQ(sections[bss].type, SHT_NOBITS);
  EXPECT_EQ(sections[bss].size, 64u);
  EXPECT_TRUE(sections[comment].compressed());
  // The header records the compressed size, yet contents returns the expanded bytes.
  EXPECT_LT(sections[comment].size, notes.size());
  EXPECT_EQ(span_bytes(reader.contents(text)), code);
  EXPECT_EQ(span_bytes(reader.contents(rodata)), data);
  EXPECT_TRUE(reader.contents(bss).empty());
  EXPECT_EQ(span_bytes(reader.contents(comment)), notes);
  EXPECT_EQ(span_bytes(reader.contents(comment)), notes) << "a second read sees the same contents";

  const auto& symbols = reader.symbols();
  ASSERT_EQ(symbols.size(), 7u);
  EXPECT_EQ(symbols[0].name, "");
  EXPECT_EQ(symbols[file].type, STT_FILE);
  // A file symbol is marked SHN_ABS, yet absolute() is false for it.
  EXPECT_FALSE(symbols[file].absolute());
  EXPECT_EQ(symbols[local].name, "helper");
  EXPECT_EQ(symbols[local].value, 8u);
  EXPECT_EQ(symbols[local].size, 4u);
  EXPECT_TRUE(symbols[local].local());
  EXPECT_TRUE(symbols[local].definition());
  EXPECT_EQ(symbols[entry].raw_section, SHN_XINDEX);
  EXPECT_EQ(symbols[entry].section, text) << "the extended index is resolved";
  EXPECT_TRUE(symbols[entry].in_section());
  EXPECT_TRUE(symbols[entry].definition());
  EXPECT_EQ(symbols[table].type, STT_OBJECT);
  EXPECT_EQ(symbols[table].section, rodata);
  EXPECT_TRUE(symbols[external].undefined());
  EXPECT_TRUE(symbols[absolute].absolute());
  EXPECT_EQ(symbols[absolute].value, 0xE8000u);
  // An absolute symbol does not count as a definition, unlike the locals and globals bound to a
  // section.
  EXPECT_FALSE(symbols[absolute].definition());
  // The last four sections are .symtab, .symtab_shndx, .strtab and .shstrtab.
  const auto& symtab = sections[sections.size() - 4];
  // The locals are the null symbol, the file symbol and helper, at indices 0 to 2.
  EXPECT_EQ(symtab.info, 3u) << "first non-local symbol";

  const auto text_relocations = reader.relocations(text);
  ASSERT_EQ(text_relocations.size(), 3u);
  EXPECT_EQ(text_relocations[0].type, 3u);
  EXPECT_EQ(text_relocations[0].symbol, table);
  EXPECT_EQ(text_relocations[0].addend, 4);
  EXPECT_TRUE(text_relocations[0].rela);
  EXPECT_EQ(text_relocations[1].offset, 4u);
  EXPECT_EQ(text_relocations[1].addend, -8);
  EXPECT_EQ(text_relocations[2].type, 14u);
  EXPECT_EQ(text_relocations[2].symbol, local);
  EXPECT_FALSE(text_relocations[2].rela);
  EXPECT_EQ(text_relocations[2].addend, 0);
  const auto data_relocations = reader.relocations(rodata);
  ASSERT_EQ(data_relocations.size(), 1u);
  EXPECT_EQ(data_relocations[0].symbol, entry);
  EXPECT_EQ(data_relocations[0].addend, 0x10);
  // Both a section without relocations and an index past the table give an empty list, whereas
  // contents throws for an unknown index.
  EXPECT_TRUE(reader.relocations(bss).empty());
  EXPECT_TRUE(reader.relocations(1000).empty());
}

TEST(ObjectWriter, SectionIndicesBeyondTheReservedRangeUseExtendedTables) {
  ObjectWriter writer;
  std::uint32_t last = 0;
  // 0xFF10 one-byte sections push the last index past SHN_LORESERVE, beyond what a symbol's 16-bit
  // section field can hold.
  for (int i = 0; i < 0xFF10; ++i) last = writer.add_section({.name = ".s", .contents = bytes({i & 0xFF})});
  ASSERT_GE(last, static_cast<std::uint32_t>(SHN_LORESERVE));
  const auto symbol = writer.add_symbol({.name = "far", .section = last, .type = STT_OBJECT});
  ObjectReader reader(writer.write());
  // Besides the 0xFF10 added sections, there are the null section, .symtab, .symtab_shndx, .strtab
  // and .shstrtab.
  ASSERT_EQ(reader.sections().size(), 0xFF10u + 5u);
  EXPECT_EQ(reader.sections().back().name, ".shstrtab");
  EXPECT_EQ(reader.sections()[last].name, ".s");
  // The last section was filled with i = 0xFF0F, whose low byte is 0x0F.
  EXPECT_EQ(span_bytes(reader.contents(last)), bytes({0x0F}));
  EXPECT_EQ(reader.symbol(symbol).section, last);
  EXPECT_EQ(reader.symbol(symbol).raw_section, SHN_XINDEX);
}

TEST(ObjectWriter, RefusesValuesThatDoNotFitElf32) {
  ObjectWriter writer;
  const auto text = writer.add_section({.name = ".text"});
  // ELF32 r_info keeps the type in its low 8 bits, so 256 cannot be stored. The error is raised by
  // write, not by add_relocation.
  writer.add_relocation(text, {.type = 256});
  try {
    (void)writer.write();
    FAIL() << "expected an error";
  } catch (const ElfError& e) {
    EXPECT_EQ(e.kind(), ElfError::Kind::Object);
    EXPECT_EQ(e.message(), "relocation type 256 does not fit an ELF32 relocation");
  }
  ObjectWriter other;
  // Section 3 was never added, and this too is refused only when writing.
  other.add_relocation(3, {.type = 1});
  EXPECT_THROW((void)other.write(), ElfError);
}

TEST(ObjectReader, SymbolIndexOutOfRangeAndUnknownSectionAreObjectErrors) {
  ObjectWriter writer;
  writer.add_section({.name = ".text", .contents = bytes({1})});
  // No symbols were added, so index 5 lies past the table.
  ObjectReader reader(writer.write());
  try {
    (void)reader.symbol(5);
    FAIL() << "expected an error";
  } catch (const ElfError& e) {
    EXPECT_EQ(e.kind(), ElfError::Kind::Object);
    EXPECT_EQ(e.message(), "symbol index 5 out of range");
  }
  EXPECT_THROW((void)reader.contents(99), ElfError);
}

}  // namespace
}  // namespace ipu_elf

namespace ipu_elf {
namespace {

TEST(ObjectReader, RefusesCompressedSectionsThatClaimHugeContents) {
  ObjectWriter writer;
  const auto notes =
      writer.add_section({.name = ".notes", .contents = std::vector<std::uint8_t>(100, 1), .compress = true});
  std::vector<std::uint8_t> object = writer.write();
  // The section's file offset points at its Elf32_Chdr, whose ch_size is the little-endian word at
  // bytes 4..7.
  const std::uint64_t header = ObjectReader(object).sections()[notes].offset;
  object.at(header + 4) = 0;  // Elf32_Chdr::ch_size = 0x7f000000
  object.at(header + 5) = 0;
  object.at(header + 6) = 0;
  object.at(header + 7) = 0x7F;
  // The patched bytes are parsed again. The size check runs only when contents is requested, and
  // it compares against a limit of 67108864 bytes, which is 64 MiB.
  ObjectReader reader(object);
  try {
    (void)reader.contents(notes);
    FAIL() << "expected an error";
  } catch (const ElfError& e) {
    EXPECT_EQ(e.kind(), ElfError::Kind::Object);
    EXPECT_EQ(e.message(),
              "compressed section 1 expands to 2130706432 bytes, more than the limit of 67108864");
  }
}

}  // namespace
}  // namespace ipu_elf
