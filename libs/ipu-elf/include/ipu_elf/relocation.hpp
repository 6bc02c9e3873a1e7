// Colossus relocations: encoding one resolved relocation value into the field
// of its ELF relocation type inside a linked tile image. The tile image linker
// calls apply_relocation for every relocation entry of every placed section.
#pragma once

#include <cstdint>
#include <span>

namespace ipu_elf {

// The little-endian 32-bit word at an image offset; ElfError::link "relocation
// outside section" unless offset + 4 lies within the image.
std::uint32_t read_u32(std::span<const std::uint8_t> image, std::uint64_t offset);

// Stores a 32-bit word little-endian at an image offset; the same bounds rule
// and error as read_u32.
void write(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t word);

// Encodes `value` (the symbol or section address plus the addend) into the
// field of relocation `type` at `offset` of the image. Types 6 and 9 count from
// `base`, the relocation base of the link. Throws ElfError::link with
// "unknown Colossus relocation {}", "unrepresentable relocation type {} value
// 0x{:x}" (the quantity that failed its check) or "relocation outside
// section"; the image is unchanged on failure.
void apply_relocation(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t type,
                      std::uint64_t value, std::uint32_t base);

}  // namespace ipu_elf
