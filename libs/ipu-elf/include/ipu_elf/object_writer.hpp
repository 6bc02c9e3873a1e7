// ObjectWriter: builds a little-endian ELF32 relocatable object (by default
// for Colossus) through libelf: sections, a symbol table and REL/RELA
// relocations. Tests use it to make kernel objects, and the stand-in tile
// compiler uses it to produce them.
//
// Layout of the written object: the null section, the added sections in the
// order added (so add_section's index is the final section index), one
// ".rela<name>" and/or ".rel<name>" section per section with relocations, then
// ".symtab", ".symtab_shndx" (only when some symbol needs an extended index),
// ".strtab" and ".shstrtab". Symbols are written in the order added after the
// null symbol; the caller adds local symbols first, as ELF expects.
#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ipu_elf/object_reader.hpp"

namespace ipu_elf {

struct SectionSpec {
  std::string name;
  std::uint32_t type = SHT_PROGBITS;
  std::uint32_t flags = 0;
  std::vector<std::uint8_t> contents;  // unused for SHT_NOBITS
  std::uint32_t nobits_size = 0;       // the size of an SHT_NOBITS section
  std::uint32_t addralign = 1;
  std::uint32_t entsize = 0;
  std::uint32_t link = 0;
  std::uint32_t info = 0;
  bool compress = false;  // store zlib-compressed (SHF_COMPRESSED); not for SHF_ALLOC sections
};

struct SymbolSpec {
  std::string name;                   // empty: st_name 0
  std::uint32_t section = SHN_UNDEF;  // section index; 0 leaves the symbol undefined
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t type = STT_NOTYPE;
  std::uint8_t binding = STB_GLOBAL;
  // Written as st_shndx unchanged instead of `section` (SHN_ABS, SHN_COMMON, ...).
  std::optional<std::uint16_t> special_index;
  // Store SHN_XINDEX and the index in the extended table even when it fits
  // st_shndx (indices from 0xff00 up always take the table).
  bool extended_index = false;
};

struct RelocationSpec {
  std::uint32_t offset = 0;
  std::uint32_t symbol = 0;  // symbol index as returned by add_symbol; 0 for none
  std::uint32_t type = 0;    // at most 255 in ELF32
  std::int32_t addend = 0;   // ignored by REL entries
  bool rela = true;          // RELA entry (with addend) or REL entry
};

class ObjectWriter {
 public:
  explicit ObjectWriter(std::uint16_t machine = kColossusMachine) : machine_(machine) {}

  // Adds a section and returns its section index (1 for the first).
  std::uint32_t add_section(SectionSpec section);
  // Adds a symbol and returns its symbol index (1 for the first).
  std::uint32_t add_symbol(SymbolSpec symbol);
  // Adds a relocation entry that applies to a section added before.
  void add_relocation(std::uint32_t section, RelocationSpec relocation);

  // Writes the object. Throws ElfError::object when libelf fails or a value
  // does not fit ELF32 (a relocation type above 255, a symbol index beyond 24
  // bits, an unknown section), ElfError::io when the in-memory file fails.
  std::vector<std::uint8_t> write() const;

 private:
  std::uint16_t machine_;
  std::vector<SectionSpec> sections_;
  std::vector<SymbolSpec> symbols_;
  std::vector<std::pair<std::uint32_t, RelocationSpec>> relocations_;
};

}  // namespace ipu_elf
