// inspect_object: manual header checks, then the ELF reader.
#include "ipu_elf/object_summary.hpp"

#include <algorithm>

#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/object_reader.hpp"

namespace ipu_elf {

namespace {

// Checks the header by hand before libelf opens it: at least 20 bytes, so the e_machine bytes 18
// and 19 exist, the magic, 32-bit class and little-endian data. The machine is read little-endian,
// and every failure is a link error.
void check_header(std::span<const std::uint8_t> bytes) {
  const bool elf32_le = bytes.size() >= 20 && bytes[0] == 0x7F && bytes[1] == 'E' && bytes[2] == 'L' &&
                        bytes[3] == 'F' && bytes[EI_CLASS] == ELFCLASS32 && bytes[EI_DATA] == ELFDATA2LSB;
  if (!elf32_le) fail_link("kernel object is not little-endian ELF32");
  const auto machine = static_cast<std::uint16_t>(bytes[18] | bytes[19] << 8);
  if (machine != kColossusMachine) fail_link("ELF machine 0x{:x} is not Colossus", machine);
}

}  // namespace

ObjectSummary inspect_object(std::span<const std::uint8_t> bytes) {
  check_header(bytes);
  const ObjectReader reader(bytes);
  ObjectSummary summary;
  // Unnamed, empty-named and STT_FILE symbols are skipped. Any other symbol that is neither
  // undefined nor a definition, such as a section symbol, appears in neither list. Names are
  // sorted, but duplicates are kept.
  for (const Symbol& symbol : reader.symbols()) {
    if (!symbol.name || symbol.name->empty() || symbol.type == STT_FILE) continue;
    if (symbol.undefined()) {
      summary.undefined.push_back(*symbol.name);
    } else if (symbol.definition()) {
      summary.defined.push_back(*symbol.name);
    }
  }
  std::sort(summary.defined.begin(), summary.defined.end());
  std::sort(summary.undefined.begin(), summary.undefined.end());

  for (const SectionHeader& section : reader.sections()) {
    for (const Relocation& entry : reader.relocations(section.index))
      summary.relocation_types.push_back(entry.type);
  }
  // Relocation types are sorted and made unique, so each type appears once.
  std::sort(summary.relocation_types.begin(), summary.relocation_types.end());
  summary.relocation_types.erase(
      std::unique(summary.relocation_types.begin(), summary.relocation_types.end()),
      summary.relocation_types.end());

  for (const SectionHeader& section : reader.sections()) {
    // Index 0 is the null section; sections without a readable name are left out.
    if (section.index != 0 && section.name) summary.sections.push_back(*section.name);
  }
  return summary;
}

}  // namespace ipu_elf
