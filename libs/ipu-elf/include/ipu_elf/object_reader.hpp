// ObjectReader: the one ELF object reader of the tile linker and kernel
// toolchain, a thin layer over libelf. It gives the section headers with their
// names, section contents (decompressed where compressed), the symbol table
// with extended section indices resolved, and the REL and RELA entries that
// apply to each section. Kernel inspection and the tile image linker read
// objects only through it.
#pragma once

#include <elf.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ipu_elf {

// e_machine of Colossus objects.
inline constexpr std::uint16_t kColossusMachine = 0xF8;

struct SectionHeader {
  std::uint32_t index = 0;
  std::optional<std::string> name;  // absent when it cannot be read
  std::uint32_t type = SHT_NULL;
  std::uint64_t flags = 0;
  std::uint64_t address = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;  // as stored (the compressed size of a compressed section)
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  std::uint64_t addralign = 0;
  std::uint64_t entsize = 0;

  bool compressed() const noexcept { return (flags & SHF_COMPRESSED) != 0; }
};

struct Symbol {
  std::uint32_t index = 0;
  std::optional<std::string> name;  // absent when it cannot be read; empty when st_name is 0
  std::uint64_t value = 0;
  std::uint64_t size = 0;
  std::uint8_t type = STT_NOTYPE;
  std::uint8_t binding = STB_LOCAL;
  std::uint16_t raw_section = SHN_UNDEF;  // st_shndx as stored
  std::uint32_t section = SHN_UNDEF;      // st_shndx with SHN_XINDEX resolved through the index table

  bool local() const noexcept { return binding == STB_LOCAL; }
  bool undefined() const noexcept { return raw_section == SHN_UNDEF; }
  // A real section index: neither undefined nor in the reserved range
  // 0xff00..0xfffe (an extended index counts).
  bool in_section() const noexcept {
    return raw_section != SHN_UNDEF && (raw_section < SHN_LORESERVE || raw_section == SHN_XINDEX);
  }
  bool absolute() const noexcept { return raw_section == SHN_ABS && type != STT_FILE; }
  // A definition: lies in a section and is a function or object, or has no
  // type and is non-local or carries a name that does not begin with "$".
  bool definition() const noexcept;
};

struct Relocation {
  std::uint64_t offset = 0;
  std::uint32_t symbol = 0;  // index into the symbol table; 0 means no target
  std::uint32_t type = 0;
  std::int64_t addend = 0;  // 0 for REL entries: the field is never read as an addend
  bool rela = true;
};

class ObjectReader {
 public:
  // Parses an ELF object (a private copy of the bytes is kept): header,
  // section headers and names, the symbol table and every relocation section.
  // Throws ElfError::object with the reader's message when any of these cannot
  // be read.
  explicit ObjectReader(std::span<const std::uint8_t> bytes);
  ~ObjectReader();
  ObjectReader(ObjectReader&&) noexcept;
  ObjectReader& operator=(ObjectReader&&) noexcept;
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  std::uint8_t elf_class() const noexcept;   // ELFCLASS32 or ELFCLASS64
  std::uint16_t file_type() const noexcept;  // e_type
  std::uint16_t machine() const noexcept;    // e_machine

  // Every section header, the null section at index 0 included.
  const std::vector<SectionHeader>& sections() const noexcept;
  // The symbol table, the null symbol at index 0 included; empty without one.
  const std::vector<Symbol>& symbols() const noexcept;
  // The symbol at an index, or ElfError::object when there is none.
  const Symbol& symbol(std::uint32_t index) const;
  // The REL and RELA entries whose relocation section names this section in
  // sh_info, relocation sections in header order; empty for an unknown index.
  std::span<const Relocation> relocations(std::uint32_t section) const noexcept;

  // The contents of a section, decompressed when it is compressed; valid while
  // the reader lives. Empty for SHT_NOBITS. Throws ElfError::object when the
  // contents cannot be read. Not safe to call from several threads at once.
  std::span<const std::uint8_t> contents(std::uint32_t section);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ipu_elf
