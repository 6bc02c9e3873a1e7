// The steps of one tile image link, in the order link() runs them. Every step
// reads the objects only; a link owns all the state below.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipu_elf/link.hpp"

namespace ipu_elf::detail {

using Objects = std::span<const ParsedObject* const>;

struct SectionKey {
  std::uint64_t object = 0;
  std::uint32_t section = 0;
};

// Name → section of every non-local definition (names point into the objects).
using DefinedSymbols = std::unordered_map<std::string_view, SectionKey>;

// A flag per section of every object, [object][section].
using SectionFlags = std::vector<std::vector<bool>>;

// The placed sections with a direct lookup by (object, section).
struct Layout {
  std::vector<PlacedSection> placed;  // placement order
  std::vector<std::vector<std::int32_t>>
      position;  // [object][section] → index into placed, -1 when not placed
  std::uint64_t image_size = 0;

  const PlacedSection* find(std::uint64_t object, std::uint64_t section) const noexcept;
  // The placed section, or ElfError::link "symbol refers to discarded section".
  const PlacedSection& at(std::uint64_t object, std::uint64_t section) const;
};

// What a relocation entry points at. A plain ELF entry names only a symbol
// index, so the linker's three kinds of target map onto it this way:
// - symbol index 0 (the null symbol) is no target; the link refuses it with
//   "unsupported relocation target Absolute";
// - a section symbol (STT_SECTION lying in a section) targets its section:
//   the value is the section's placed address;
// - any other symbol targets that symbol, resolved by its kind (undefined,
//   absolute or lying in a section).
// The addend comes from a RELA entry; a REL entry carries addend 0 (the field
// bytes are never read as an addend).
struct RelocationTarget {
  enum class Kind { None, Section, Symbol };
  Kind kind = Kind::None;
  std::uint32_t section = 0;       // Kind::Section
  const Symbol* symbol = nullptr;  // Kind::Symbol
};

// The target of an entry; ElfError::object when its symbol cannot be read.
RelocationTarget relocation_target(const ParsedObject& object, const Relocation& entry);

// The regions as "[(start, end), ...]" in decimal.
std::string format_regions(std::span<const ExecutableRegion> regions);

// The non-local definitions lying in a section; "duplicate symbol {}" when a
// name is defined twice.
DefinedSymbols defined_symbols(Objects objects);

// The sections reachable over relocations from the entry and the retained
// symbols; "missing retained symbol {}" when a root is not defined.
SectionFlags reachable_sections(Objects objects, const DefinedSymbols& defined, const LinkOptions& options);

// The caller's regions sorted by (start, end), or the default region; "invalid
// executable region" when a region is empty.
std::vector<ExecutableRegion> sorted_regions(const LinkOptions& options);

// Next-fit placement of every reached kept section of non-zero size.
Layout place_sections(Objects objects, const SectionFlags& reached,
                      std::span<const ExecutableRegion> regions);

// The linked symbol table: every named definition in a placed section and
// every non-local absolute symbol, then the extra symbols over them.
std::map<std::string, std::uint32_t> linked_symbols(Objects objects, const Layout& layout,
                                                    const std::map<std::string, std::uint32_t>& extra);

// Resolves every relocation entry of every placed section and writes it into
// the image.
void relocate(Objects objects, const Layout& layout, const std::map<std::string, std::uint32_t>& symbols,
              std::span<std::uint8_t> image, std::uint32_t relocation_base);

}  // namespace ipu_elf::detail
