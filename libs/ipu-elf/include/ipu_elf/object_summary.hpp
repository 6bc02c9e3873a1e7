// Kernel object inspection: whether a byte string is a usable Colossus kernel
// object, and a summary of it. The toolchain accepts a cached or freshly built
// kernel.o only when it passes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ipu_elf {

struct ObjectSummary {
  std::string architecture = "Colossus";
  // Names of the sections after the null section whose name can be read, in
  // header order, duplicates kept.
  std::vector<std::string> sections;
  // Names of defined symbols, sorted bytewise, duplicates kept.
  std::vector<std::string> defined;
  // Names of undefined symbols, sorted bytewise, duplicates kept.
  std::vector<std::string> undefined;
  // Every relocation type used by any relocation entry, ascending, each once.
  std::vector<std::uint32_t> relocation_types;

  friend bool operator==(const ObjectSummary&, const ObjectSummary&) = default;
};

// Checks the header itself (ElfError::link "kernel object is not
// little-endian ELF32", then "ELF machine 0x{:x} is not Colossus"), then
// parses the object with the ELF reader (ElfError::object on failure) and
// summarises it.
ObjectSummary inspect_object(std::span<const std::uint8_t> bytes);

}  // namespace ipu_elf
