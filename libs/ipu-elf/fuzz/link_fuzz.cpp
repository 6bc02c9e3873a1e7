// Fuzzes the tile image linker on one object: any byte string links into an
// image or fails with an ElfError, never a crash. The entry is the object's
// first non-local definition and every other one is retained, so the
// placement, symbol and relocation steps run on whatever the object holds.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const ipu_elf::ParsedObject object(std::span<const std::uint8_t>(data, size));
    ipu_elf::LinkOptions options;
    options.regions = {{0x4c010, 0x60000}, {0x70000, 0x80000}};
    options.relocation_base = 0x4c000;
    options.entry = "veltra_static_start";
    for (const auto& symbol : object.symbols()) {
      if (!symbol.definition() || symbol.local() || !symbol.name) continue;
      if (options.entry == "veltra_static_start") {
        options.entry = *symbol.name;
      } else {
        options.retained.push_back(*symbol.name);
      }
    }
    const std::vector<const ipu_elf::ParsedObject*> objects{&object};
    (void)ipu_elf::link(objects, options);
  } catch (const ipu_elf::ElfError&) {
  }
  return 0;
}
