// marwen_stand_in_bootloader <sdk folder>: writes the stand-in tile bootloader
// ELF file to <sdk folder>/bin/ipu/tile_bootloader_ipu2.elf.
#include <cstdio>
#include <exception>

#include "emulated_card/stand_in_files.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <sdk folder>\n", argv[0]);
    return 2;
  }
  try {
    const auto path = emulated_card::write_stand_in_bootloader(argv[1]);
    std::printf("%s\n", path.c_str());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
