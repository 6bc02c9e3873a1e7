// Loadable segments of a 32-bit little-endian ELF executable: the reader of
// its program header table (the device driver reads the tile bootloader's
// segment through it) and a minimal writer of such a file with the given
// segments (the stand-in SDK's bootloader image and the tests make one).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_elf/object_reader.hpp"

namespace ipu_elf {

struct LoadSegment {
  std::uint64_t address = 0;           // p_vaddr
  std::uint64_t memory_size = 0;       // p_memsz
  std::vector<std::uint8_t> contents;  // the p_filesz file bytes
};

// The PT_LOAD entries of an ELF file in program header order. Throws
// ElfError::object when the file, its program header table or a segment's
// file bytes cannot be read.
std::vector<LoadSegment> read_load_segments(std::span<const std::uint8_t> bytes);

// An ELF32 little-endian executable (ET_EXEC) with one PT_LOAD entry per
// segment, in the given order, and no sections. Throws ElfError::object when a
// value does not fit ELF32.
std::vector<std::uint8_t> write_load_image(std::span<const LoadSegment> segments,
                                           std::uint16_t machine = kColossusMachine);

}  // namespace ipu_elf
