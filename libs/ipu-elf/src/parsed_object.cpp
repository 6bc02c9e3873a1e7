// ParsedObject: the reader plus the contents of every section a link may
// place, read up front so that links share the object without locking.
#include "ipu_elf/parsed_object.hpp"

#include <fmt/format.h>

#include "ipu_common/fatal.hpp"

namespace ipu_elf {

bool is_kept_section(const SectionHeader& section) noexcept {
  const bool tls = (section.flags & SHF_TLS) != 0;
  if (section.type == SHT_PROGBITS) {
    const bool alloc = (section.flags & SHF_ALLOC) != 0;
    const bool exec = (section.flags & SHF_EXECINSTR) != 0;
    return alloc && (exec || !tls);
  }
  return section.type == SHT_NOBITS && !tls;
}

ParsedObject::ParsedObject(std::span<const std::uint8_t> bytes) : reader_(bytes) {
  const auto& sections = reader_.sections();
  contents_.resize(sections.size());
  for (const auto& section : sections) {
    if (!is_kept_section(section) || section.size == 0) continue;
    Contents& slot = contents_[section.index];
    slot.read = true;
    try {
      slot.bytes = reader_.contents(section.index);
    } catch (const ElfError& e) {
      slot.error = e;
    }
  }
}

std::span<const std::uint8_t> ParsedObject::contents(std::uint32_t section) const {
  if (section >= contents_.size() || !contents_[section].read) {
    ipu_common::fatal(fmt::format("contents of section {} were not read for linking", section));
  }
  const Contents& slot = contents_[section];
  if (slot.error) throw *slot.error;
  return slot.bytes;
}

}  // namespace ipu_elf
