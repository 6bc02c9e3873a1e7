// The tile image linker: runs the link steps in order and assembles the
// image, its runs and the debug events.
#include "ipu_elf/link.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "ipu_common/error.hpp"
#include "ipu_common/log.hpp"
#include "ipu_elf/elf_error.hpp"
#include "link_steps.hpp"

namespace ipu_elf {

namespace {

namespace log = ipu_common::log;
using detail::Layout;
using detail::Objects;

constexpr std::string_view kTarget = "ipu_elf";

// Checked before building log fields so that formatting costs nothing when Debug is off for this
// target.
bool debug_enabled() { return log::enabled(log::Level::Debug, kTarget); }

void log_start(std::size_t objects, const LinkOptions& options) {
  if (!debug_enabled()) return;
  log::debug(kTarget, "linking tile image",
             {{"objects", objects},
              {"relocation_base", fmt::format("0x{:x}", options.relocation_base)},
              {"regions", detail::format_regions(options.regions)},
              {"entry", options.entry}});
}

void log_symbols(const std::map<std::string, std::uint32_t>& symbols) {
  if (!debug_enabled()) return;
  std::string text = "{";
  for (const auto& [name, value] : symbols) {
    // After the first pair the text is longer than "{", so each later pair is preceded by a comma,
    // giving one brace-enclosed list of name: value pairs.
    if (text.size() > 1) text += ", ";
    fmt::format_to(std::back_inserter(text), "{}: {}", ipu_common::debug_quote(name), value);
  }
  text += '}';
  log::debug(kTarget, "resolved linked symbols", {{"symbols", text}});
}

// Zero bytes of the image size with the contents of every placed section
// copied in (uninitialised sections stay zero).
std::vector<std::uint8_t> image_bytes(Objects objects, const Layout& layout) {
  std::vector<std::uint8_t> image(layout.image_size, 0);
  for (const PlacedSection& placed : layout.placed) {
    const ParsedObject& object = *objects[placed.object];
    // SHT_NOBITS sections have no file data, so their bytes stay zero.
    if (object.sections()[placed.section].type == SHT_NOBITS) continue;
    const auto contents = object.contents(static_cast<std::uint32_t>(placed.section));
    // The layout sized the image from the section headers, so data of another length would not fit
    // its slot.
    if (contents.size() != placed.size) fail_link("section data size mismatch");
    std::ranges::copy(contents, image.begin() + static_cast<std::ptrdiff_t>(placed.offset));
  }
  return image;
}

// One run per stretch of sections contiguous in both image offset and address.
std::vector<ImageRun> merged_runs(std::span<const PlacedSection> placed) {
  std::vector<ImageRun> runs;
  for (const PlacedSection& p : placed) {
    if (!runs.empty()) {
      ImageRun& last = runs.back();
      // The 32-bit sum wraps like the addresses; e.g. a run at offset 0, address 0x1000, size 0x20
      // absorbs a section at offset 0x20, address 0x1020, while a section after an address jump
      // starts a new run.
      if (static_cast<std::uint32_t>(last.address + last.size) == p.address &&
          last.offset + last.size == p.offset) {
        last.size += p.size;
        continue;
      }
    }
    runs.push_back({.offset = p.offset, .size = p.size, .address = p.address});
  }
  return runs;
}

// Every step after reading the objects.
LinkedImage link_read(Objects objects, const LinkOptions& options) {
  const detail::DefinedSymbols defined = detail::defined_symbols(objects);
  const detail::SectionFlags reached = detail::reachable_sections(objects, defined, options);
  if (debug_enabled()) {
    std::uint64_t count = 0;
    for (const auto& flags : reached) count += static_cast<std::uint64_t>(std::ranges::count(flags, true));
    log::debug(kTarget, "retained reachable sections", {{"sections", count}});
  }
  const auto regions = detail::sorted_regions(options);
  const Layout layout = detail::place_sections(objects, reached, regions);

  LinkedImage image;
  image.bytes = image_bytes(objects, layout);
  image.symbols = detail::linked_symbols(objects, layout, options.extra_symbols);
  log_symbols(image.symbols);
  // Patches the copied bytes in place, resolving targets against the finished symbol table and the
  // relocation base from the options.
  detail::relocate(objects, layout, image.symbols, image.bytes, options.relocation_base);
  // The entry is looked up after the extra symbols are merged in, so an extra value overrides an
  // object's own definition of it.
  const auto entry = image.symbols.find(options.entry);
  if (entry == image.symbols.end()) fail_link("missing entry symbol {}", options.entry);
  image.entry = entry->second;
  image.runs = merged_runs(layout.placed);
  image.base = options.relocation_base;
  log::debug(kTarget, "tile image linked",
             {{"bytes", image.bytes.size()},
              {"symbols", image.symbols.size()},
              {"entry", fmt::format("0x{:x}", image.entry)}});
  return image;
}

}  // namespace

// Parses every buffer first; `parsed` owns the objects until link_read returns, and the pointers
// are taken only after it stops growing.
LinkedImage link(std::span<const std::vector<std::uint8_t>> objects, const LinkOptions& options) {
  log_start(objects.size(), options);
  std::vector<ParsedObject> parsed;
  parsed.reserve(objects.size());
  for (const auto& bytes : objects) parsed.emplace_back(bytes);
  std::vector<const ParsedObject*> pointers;
  pointers.reserve(parsed.size());
  for (const auto& object : parsed) pointers.push_back(&object);
  return link_read(pointers, options);
}

// The caller keeps the parsed objects alive for the whole link.
LinkedImage link(std::span<const ParsedObject* const> objects, const LinkOptions& options) {
  log_start(objects.size(), options);
  return link_read(objects, options);
}

}  // namespace ipu_elf
