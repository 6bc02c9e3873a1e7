// Fuzzes the program header reader (the tile bootloader file): any byte
// string gives segments or an ElfError, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/load_segments.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)ipu_elf::read_load_segments(std::span<const std::uint8_t>(data, size));
  } catch (const ipu_elf::ElfError&) {
  }
  return 0;
}
