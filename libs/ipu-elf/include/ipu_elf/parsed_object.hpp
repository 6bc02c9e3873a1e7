// ParsedObject: one ELF object read once for the tile image linker and then
// shared read-only by many links. The graph packager links one image per tile
// from mostly the same objects (the static runtime, the kernels), so it parses
// those once and hands the same ParsedObjects to every tile's link, which may
// run on several threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/object_reader.hpp"

namespace ipu_elf {

// A section the linker places when it is reached: code, writable data,
// read-only data and strings (SHT_PROGBITS with SHF_ALLOC, and SHF_EXECINSTR or
// not SHF_TLS), and uninitialised data (SHT_NOBITS without SHF_TLS).
bool is_kept_section(const SectionHeader& section) noexcept;

class ParsedObject {
 public:
  // Reads the object through ObjectReader (ElfError::object when it cannot be
  // read) and the contents of every kept section of non-zero size. A section
  // whose contents cannot be read does not fail here: its error is kept and
  // raised by contents(), so only a link that places the section fails.
  explicit ParsedObject(std::span<const std::uint8_t> bytes);

  ParsedObject(ParsedObject&&) noexcept = default;
  ParsedObject& operator=(ParsedObject&&) noexcept = default;

  const std::vector<SectionHeader>& sections() const noexcept { return reader_.sections(); }
  const std::vector<Symbol>& symbols() const noexcept { return reader_.symbols(); }
  // The symbol at an index, or ElfError::object when there is none.
  const Symbol& symbol(std::uint32_t index) const { return reader_.symbol(index); }
  // The REL and RELA entries that apply to a section (see ObjectReader).
  std::span<const Relocation> relocations(std::uint32_t section) const noexcept {
    return reader_.relocations(section);
  }

  // The contents of a kept section of non-zero size (empty for SHT_NOBITS),
  // decompressed where compressed, valid while the object lives; throws the
  // section's ElfError::object when they could not be read. Safe to call from
  // several threads. Asking for any other section is a broken invariant.
  std::span<const std::uint8_t> contents(std::uint32_t section) const;

 private:
  struct Contents {
    std::span<const std::uint8_t> bytes;
    std::optional<ElfError> error;
    bool read = false;  // false for sections the linker never places
  };

  ObjectReader reader_;
  std::vector<Contents> contents_;  // by section index
};

}  // namespace ipu_elf
