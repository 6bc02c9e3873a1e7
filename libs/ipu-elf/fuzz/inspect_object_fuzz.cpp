// Fuzzes kernel object inspection: any byte string gives a summary or an
// ElfError, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/object_summary.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    (void)ipu_elf::inspect_object(std::span<const std::uint8_t>(data, size));
  } catch (const ipu_elf::ElfError&) {
  }
  return 0;
}
