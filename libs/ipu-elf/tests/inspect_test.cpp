// Kernel object inspection: the header checks, the reader's errors and the
// summary of a written object.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/kernel_artifact.hpp"
#include "ipu_elf/object_reader.hpp"
#include "ipu_elf/object_summary.hpp"
#include "ipu_elf/object_writer.hpp"

namespace ipu_elf {
namespace {

// A kernel object with every kind of symbol the summary sorts out.
std::vector<std::uint8_t> kernel_object(std::uint16_t machine = kColossusMachine) {
  // The machine defaults to Colossus; passing another value exercises the header's machine check.
  ObjectWriter w(machine);
  const auto text = w.add_section({.name = ".text",
                                   .flags = SHF_ALLOC | SHF_EXECINSTR,
                                   .contents = std::vector<std::uint8_t>(16),
                                   .addralign = 4});
  const auto data = w.add_section({.name = ".data",
                                   .flags = SHF_ALLOC | SHF_WRITE,
                                   .contents = std::vector<std::uint8_t>(8),
                                   .addralign = 4});
  // A second section named .text, so repeated names must survive in the summary.
  w.add_section({.name = ".text", .flags = SHF_ALLOC | SHF_EXECINSTR, .contents = {0, 0, 0, 0}});
  // Of these symbols, only $x, loop, scale and both veltra_kernel entries reach the defined list,
  // and only memcpy and barrier the undefined list; the file, section, $d, nameless, absolute and
  // common symbols appear in neither.
  w.add_symbol({.name = "kernel.S", .type = STT_FILE, .binding = STB_LOCAL, .special_index = SHN_ABS});
  w.add_symbol({.section = text, .type = STT_SECTION, .binding = STB_LOCAL});
  w.add_symbol({.name = "$d", .section = data, .binding = STB_LOCAL});
  w.add_symbol({.name = "loop", .section = text, .value = 4, .binding = STB_LOCAL});
  w.add_symbol({.name = "scale", .section = data, .type = STT_OBJECT, .binding = STB_LOCAL});
  const auto entry = w.add_symbol({.name = "veltra_kernel", .section = text, .type = STT_FUNC});
  w.add_symbol({.name = "veltra_kernel", .section = data, .type = STT_OBJECT, .binding = STB_WEAK});
  w.add_symbol({.name = "$x", .section = text});
  const auto memcpy = w.add_symbol({.name = "memcpy"});
  const auto barrier = w.add_symbol({.name = "barrier"});
  w.add_symbol({.name = "", .section = text, .type = STT_FUNC});
  w.add_symbol({.name = "limit", .value = 0x1000, .special_index = SHN_ABS});
  w.add_symbol({.name = "shared", .size = 4, .type = STT_OBJECT, .special_index = SHN_COMMON});
  w.add_relocation(text, {.offset = 0, .symbol = memcpy, .type = 9});
  w.add_relocation(text, {.offset = 4, .symbol = barrier, .type = 3});
  // One relocation without an addend, so the writer emits both .rela.text and .rel.text; the types
  // 9, 3, 9 and 4 summarise to the sorted, deduplicated {3, 4, 9}.
  w.add_relocation(text, {.offset = 8, .symbol = memcpy, .type = 9, .rela = false});
  w.add_relocation(data, {.offset = 0, .symbol = entry, .type = 4});
  return w.write();
}

// Returns the ElfError that inspect_object throws; when nothing is thrown it records a test
// failure and returns a placeholder Link error so the caller can go on.
ElfError inspect_error(std::span<const std::uint8_t> bytes) {
  try {
    (void)inspect_object(bytes);
  } catch (const ElfError& e) {
    return e;
  }
  ADD_FAILURE() << "inspection succeeded";
  return ElfError::link("none");
}

// Stores a little-endian 32-bit value; at() throws on an offset past the end.
void put_u32(std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

TEST(InspectObject, SummarisesSectionsSymbolsAndRelocationTypes) {
  const ObjectSummary summary = inspect_object(kernel_object());
  EXPECT_EQ(summary.architecture, "Colossus");
  // Content sections come first in the order they were added, then the relocation sections, then
  // .symtab, .strtab and .shstrtab.
  EXPECT_EQ(summary.sections, (std::vector<std::string>{".text", ".data", ".text", ".rela.text", ".rel.text",
                                                        ".rela.data", ".symtab", ".strtab", ".shstrtab"}));
  // Sorted by name with duplicates kept, so both veltra_kernel symbols appear.
  EXPECT_EQ(summary.defined,
            (std::vector<std::string>{"$x", "loop", "scale", "veltra_kernel", "veltra_kernel"}));
  EXPECT_EQ(summary.undefined, (std::vector<std::string>{"barrier", "memcpy"}));
  EXPECT_EQ(summary.relocation_types, (std::vector<std::uint32_t>{3, 4, 9}));
}

// The header check needs 20 bytes, up to the end of the two-byte machine field at offset 18: 19
// bytes fail it with a Link error, while 20 valid bytes pass it and fail later in the reader with
// an Object error.
TEST(InspectObject, HeaderChecksComeBeforeTheReader) {
  std::vector<std::uint8_t> object = kernel_object();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"19 bytes with a valid start",
                   {object.begin(), object.begin() + 19},
                   "kernel object is not little-endian ELF32"});
  cases.push_back({"empty", {}, "kernel object is not little-endian ELF32"});
  auto big_endian = object;
  big_endian[EI_DATA] = ELFDATA2MSB;
  cases.push_back({"big-endian", big_endian, "kernel object is not little-endian ELF32"});
  auto elf64 = object;
  elf64[EI_CLASS] = ELFCLASS64;
  cases.push_back({"ELF64", elf64, "kernel object is not little-endian ELF32"});
  auto bad_magic = object;
  bad_magic[1] = 'e';
  cases.push_back({"bad magic", bad_magic, "kernel object is not little-endian ELF32"});
  // EM_X86_64 is printed in hex as 0x3e.
  cases.push_back({"x86-64", kernel_object(EM_X86_64), "ELF machine 0x3e is not Colossus"});
  std::vector<std::uint8_t> twenty(object.begin(), object.begin() + 20);
  // An empty message marks a case expected to fail in the reader as an Object error rather than as
  // a Link error.
  cases.push_back({"20 header bytes reach the reader", twenty, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ElfError e = inspect_error(c.bytes);
    if (c.message.empty()) {
      EXPECT_EQ(e.kind(), ElfError::Kind::Object) << e.debug();
    } else {
      EXPECT_EQ(e.kind(), ElfError::Kind::Link);
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

TEST(InspectObject, TruncatedOrCorruptObjectsAreObjectErrors) {
  const std::vector<std::uint8_t> object = kernel_object();
  ObjectReader reader(object);
  // The section-header table offset is read from bytes 32 to 35 of the ELF32 header; it must lie
  // past the 52-byte header.
  const std::uint32_t section_headers = object[32] | object[33] << 8 | object[34] << 16 | object[35] << 24;
  ASSERT_GT(section_headers, 52u);

  std::vector<std::vector<std::uint8_t>> broken;
  ASSERT_LT(section_headers + 60u, object.size());
  // Cutting 60 bytes in stops halfway through the second 40-byte section header.
  broken.emplace_back(object.begin(), object.begin() + section_headers + 60);  // cut inside the headers
  broken.emplace_back(object.begin(), object.begin() + section_headers);
  auto symtab_outside = object;  // the symbol table's contents lie beyond the file
  // .symtab is third from last, before .strtab and .shstrtab, as the section order above shows.
  const auto& symtab = reader.sections()[reader.sections().size() - 3];
  ASSERT_EQ(symtab.type, SHT_SYMTAB);
  // Each section header is 40 bytes, and its file offset sits at byte 16; 0x7FFFFFF0 points far
  // beyond the end of the file.
  put_u32(symtab_outside, section_headers + symtab.index * 40 + 16, 0x7FFFFFF0);
  broken.push_back(symtab_outside);
  for (std::size_t i = 0; i < broken.size(); ++i) {
    SCOPED_TRACE(i);
    const ElfError e = inspect_error(broken[i]);
    EXPECT_EQ(e.kind(), ElfError::Kind::Object) << e.debug();
    EXPECT_TRUE(e.display().starts_with("object error: ")) << e.display();
    ASSERT_NE(e.source(), nullptr);
    // The source's what() text equals the error message.
    EXPECT_EQ(std::string(e.source()->what()), e.message());
  }
}

TEST(InspectObject, UnreadableNamesAreSkipped) {
  std::vector<std::uint8_t> object = kernel_object();
  ObjectReader reader(object);
  const std::uint32_t section_headers = object[32] | object[33] << 8 | object[34] << 16 | object[35] << 24;
  // Header index 2 is .data, after the null header and the first .text; its name offset at byte 0
  // is set far beyond the string table.
  put_u32(object, section_headers + 2 * 40, 0x00FFFFFF);  // .data's name
  const auto& symtab = reader.sections()[reader.sections().size() - 3];
  const auto memcpy_symbol = std::find_if(reader.symbols().begin(), reader.symbols().end(),
                                          [](const Symbol& s) { return s.name == "memcpy"; });
  // Symbol entries are 16 bytes with the name offset first, so this makes memcpy's name
  // unreadable.
  put_u32(object, symtab.offset + memcpy_symbol->index * 16, 0x00FFFFFF);

  const ObjectSummary summary = inspect_object(object);
  // With .data's name skipped, the second .text moves up to index 1; memcpy likewise drops out of
  // the undefined list.
  EXPECT_EQ(summary.sections.front(), ".text");
  EXPECT_EQ(summary.sections[1], ".text");
  EXPECT_EQ(summary.undefined, std::vector<std::string>{"barrier"});
}

TEST(KernelArtifactInspect, ReadsTheObjectFile) {
  // The folder name carries the pid, so test processes running at the same time use different
  // folders.
  const auto folder =
      std::filesystem::temp_directory_path() / ("ipu-elf-artifact-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const KernelArtifact artifact{folder / "kernel.gp", folder / "kernel.o", folder / "kernel.json"};
  const auto object = kernel_object();
  std::ofstream(artifact.object, std::ios::binary)
      .write(reinterpret_cast<const char*>(object.data()), static_cast<std::streamsize>(object.size()));
  EXPECT_EQ(artifact.inspect(), inspect_object(object));

  // Cut to 19 bytes, the file fails the header check with a Link error rather than an I/O error.
  std::filesystem::resize_file(artifact.object, 19);
  try {
    (void)artifact.inspect();
    ADD_FAILURE() << "a truncated kernel.o passed";
  } catch (const ElfError& e) {
    EXPECT_EQ(e.display(), "link error: kernel object is not little-endian ELF32");
  }

  // With the file gone, ENOENT is reported as Io; the path appears in the debug text but not in
  // the display text.
  std::filesystem::remove_all(folder);
  try {
    (void)artifact.inspect();
    ADD_FAILURE() << "a missing kernel.o passed";
  } catch (const ElfError& e) {
    EXPECT_EQ(e.kind(), ElfError::Kind::Io);
    EXPECT_EQ(e.io_code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(e.display(), "I/O error: No such file or directory");
    EXPECT_NE(e.debug().find("kernel.o"), std::string::npos) << e.debug();
  }
}

}  // namespace
}  // namespace ipu_elf
