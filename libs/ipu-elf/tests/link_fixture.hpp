// Small helpers of the tile image linker tests: objects built with the object
// writer, link options and the message of a failed link.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/link.hpp"
#include "ipu_elf/object_writer.hpp"

namespace ipu_elf::testing {

constexpr std::uint32_t kCode = SHF_ALLOC | SHF_EXECINSTR;

// An object under construction; sections are filled with a byte of choice so
// that copies can be told apart in the image.
struct TestObject {
  ObjectWriter writer;

  std::uint32_t code(std::string name, std::uint32_t size, std::uint32_t align = 4,
                     std::uint8_t fill = 0xC0) {
    return writer.add_section({.name = std::move(name),
                               .flags = kCode,
                               .contents = std::vector<std::uint8_t>(size, fill),
                               .addralign = align});
  }
  std::uint32_t section(SectionSpec spec) { return writer.add_section(std::move(spec)); }
  std::uint32_t global(std::string name, std::uint32_t section, std::uint32_t value = 0,
                       std::uint8_t type = STT_FUNC) {
    return writer.add_symbol({.name = std::move(name), .section = section, .value = value, .type = type});
  }
  std::uint32_t local(std::string name, std::uint32_t section, std::uint32_t value = 0,
                      std::uint8_t type = STT_FUNC) {
    return writer.add_symbol(
        {.name = std::move(name), .section = section, .value = value, .type = type, .binding = STB_LOCAL});
  }
  std::uint32_t section_symbol(std::uint32_t section) {
    return writer.add_symbol({.section = section, .type = STT_SECTION, .binding = STB_LOCAL});
  }
  std::uint32_t undefined(std::string name) { return writer.add_symbol({.name = std::move(name)}); }
  void reloc(std::uint32_t section, std::uint32_t offset, std::uint32_t symbol, std::uint32_t type,
             std::int32_t addend = 0, bool rela = true) {
    writer.add_relocation(section,
                          {.offset = offset, .symbol = symbol, .type = type, .addend = addend, .rela = rela});
  }
  std::vector<std::uint8_t> bytes() const { return writer.write(); }
};

inline LinkOptions options(std::vector<ExecutableRegion> regions, std::string entry = "start") {
  LinkOptions o;
  o.regions = std::move(regions);
  o.entry = std::move(entry);
  o.relocation_base = 0x4c000;
  return o;
}

// link over a braced list of object files.
inline LinkedImage link_objects(const std::vector<std::vector<std::uint8_t>>& objects, const LinkOptions& o) {
  return link(objects, o);
}

// The Link error's message of a failed link, or nullopt when it succeeded.
inline std::optional<std::string> link_error(const std::vector<std::vector<std::uint8_t>>& objects,
                                             const LinkOptions& o) {
  try {
    (void)link(objects, o);
  } catch (const ElfError& e) {
    EXPECT_EQ(e.kind(), ElfError::Kind::Link) << e.debug();
    return e.message();
  }
  return std::nullopt;
}

// The little-endian word at an image offset.
inline std::uint32_t word_at(const std::vector<std::uint8_t>& image, std::size_t offset) {
  std::uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = w << 8 | image.at(offset + static_cast<std::size_t>(i));
  return w;
}

// Offsets of fields in an ELF32 section header.
constexpr std::size_t kShFlags = 8;
constexpr std::size_t kShAddralign = 32;

// The file offset of a field of a section header in a written ELF32
// little-endian object.
inline std::size_t section_field(const std::vector<std::uint8_t>& object, std::uint32_t section,
                                 std::size_t field) {
  const std::size_t table = word_at(object, 0x20);                   // e_shoff
  const std::size_t entry = object.at(0x2E) | object.at(0x2F) << 8;  // e_shentsize
  return table + section * entry + field;
}

// Overwrites a field of a section header (to make objects the writer refuses).
inline void patch_section(std::vector<std::uint8_t>& object, std::uint32_t section, std::size_t field,
                          std::uint32_t value) {
  const std::size_t at = section_field(object, section, field);
  for (std::size_t i = 0; i < 4; ++i) object.at(at + i) = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace ipu_elf::testing
