// The tile image linker: turns the compiled code of one tile (Colossus ELF32
// relocatable objects: kernel objects and generated support code) into one
// flat executable image for the tile's SRAM. It keeps the sections reachable
// from the entry and retained symbols, places them next-fit into the tile's
// executable regions, builds the linked symbol table, applies the Colossus
// relocations and reports which image bytes load at which addresses. The graph
// packager links every tile this way, many tiles at once on the thread pool.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ipu_elf/parsed_object.hpp"

namespace ipu_elf {

// An executable address range of a tile: (start, end), end exclusive.
using ExecutableRegion = std::pair<std::uint32_t, std::uint32_t>;

struct LinkOptions {
  // Where code may be placed. Regions must not overlap (not checked). Empty:
  // the single region from relocation_base up to 0xFFFFFFFF.
  std::vector<ExecutableRegion> regions;
  // The entry symbol; its section and everything reachable from it is kept.
  std::string entry;
  // Further symbols whose sections are kept.
  std::vector<std::string> retained;
  // Symbols defined from outside the objects; they enter the linked symbol
  // table last and replace a linked symbol of the same name.
  std::map<std::string, std::uint32_t> extra_symbols;
  // The start of the default region, the base of the base-relative relocation
  // types (6 and 9) and the image's base.
  std::uint32_t relocation_base = 0;
};

// Image bytes [offset, offset + size) load at [address, address + size).
struct ImageRun {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t address = 0;

  friend bool operator==(const ImageRun&, const ImageRun&) = default;
};

struct LinkedImage {
  std::vector<std::uint8_t> bytes;  // the image; bytes no section covers are zero
  // In placement order; runs contiguous in both image offset and address are merged.
  std::vector<ImageRun> runs;
  std::map<std::string, std::uint32_t> symbols;  // the linked symbols, sorted by name bytewise
  std::uint32_t base = 0;                        // relocation_base
  std::uint32_t entry = 0;                       // the entry symbol's value
};

// One placed section of a link: where a section of an object landed.
struct PlacedSection {
  std::uint64_t object = 0;   // position of the object in the link's list
  std::uint64_t section = 0;  // ELF section header index
  std::uint64_t offset = 0;   // image offset
  std::uint64_t size = 0;
  std::uint32_t address = 0;

  friend bool operator==(const PlacedSection&, const PlacedSection&) = default;
};

// The placed section of (object, section), searched from the start of the
// placed list; ElfError::link "symbol refers to discarded section" when the
// section was not placed.
const PlacedSection& placement(std::span<const PlacedSection> placed, std::uint64_t object,
                               std::uint64_t section);

// Links whole object files, numbered from 0 in the given order. Errors:
// ElfError::object when an object, section, symbol or relocation cannot be
// read; ElfError::link for every link rule (the first one met).
LinkedImage link(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options);

// Links objects read before, the same way. The objects are only read, so many
// links may share them at once.
LinkedImage link(std::span<const ParsedObject* const> objects, const LinkOptions& options);

}  // namespace ipu_elf
