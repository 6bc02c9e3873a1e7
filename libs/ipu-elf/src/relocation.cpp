// Colossus relocation encodings. Every check runs before anything is written,
// so a failing relocation leaves the image unchanged.
#include "ipu_elf/relocation.hpp"

#include "ipu_elf/elf_error.hpp"

namespace ipu_elf {

namespace {

[[noreturn]] void unrepresentable(std::uint32_t type, std::uint64_t quantity) {
  fail_link("unrepresentable relocation type {} value 0x{:x}", type, quantity);
}

// Fails unless [offset, offset + width) lies inside the image.
void check_bounds(std::size_t image_size, std::uint64_t offset, std::uint64_t width) {
  if (offset > image_size || image_size - offset < width) fail_link("relocation outside section");
}

// Stores the low `width` bytes of `value` little-endian (bounds checked first).
void store(std::span<std::uint8_t> image, std::uint64_t offset, std::uint64_t value, unsigned width) {
  check_bounds(image.size(), offset, width);
  for (unsigned i = 0; i < width; ++i) image[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Replaces the low `bits` bits of the word at `offset` with `value`.
void merge_low_bits(std::span<std::uint8_t> image, std::uint64_t offset, std::uint64_t value, unsigned bits) {
  const std::uint32_t mask = (std::uint32_t{1} << bits) - 1;
  const std::uint32_t word = read_u32(image, offset);
  write(image, offset, (word & ~mask) | (static_cast<std::uint32_t>(value) & mask));
}

// Types 7 and 8: a word-aligned address stored in words in the low bits.
void word_address(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t type,
                  std::uint64_t value, unsigned bits) {
  if (value % 4 != 0) unrepresentable(type, value);
  if (value / 4 >= (std::uint64_t{1} << bits)) unrepresentable(type, value / 4);
  merge_low_bits(image, offset, value / 4, bits);
}

// Types 14 to 16: an address in units of `scale` bytes in a 16-bit field.
void scaled_address(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t type,
                    std::uint64_t value, std::uint64_t scale) {
  if (value % scale != 0) unrepresentable(type, value);
  if (value / scale > 0xFFFF) unrepresentable(type, value / scale);
  store(image, offset, value / scale, 2);
}

// Type 6: (value - base) in words in a 16-bit field.
void base_relative_16(std::span<std::uint8_t> image, std::uint64_t offset, std::uint64_t value,
                      std::uint32_t base) {
  if (value < base) unrepresentable(6, value);
  const std::uint64_t delta = value - base;
  if (delta % 4 != 0) unrepresentable(6, delta);
  if (delta / 4 > 0xFFFF) unrepresentable(6, delta / 4);
  store(image, offset, delta / 4, 2);
}

// Type 9: W = (value - base) / 4 split into word bits 0..11 and 16..19.
void base_relative_split(std::span<std::uint8_t> image, std::uint64_t offset, std::uint64_t value,
                         std::uint32_t base) {
  if (value % 4 != 0) unrepresentable(9, value);
  if (value < base) unrepresentable(9, value);
  if (value - base > 0x3FFFF) unrepresentable(9, (value - base) / 4);
  const auto w = static_cast<std::uint32_t>((value - base) / 4);
  const std::uint32_t word = read_u32(image, offset);
  write(image, offset, (word & 0xFFF0F000u) | (w & 0xFFFu) | ((w << 4) & 0xF0000u));
}

}  // namespace

std::uint32_t read_u32(std::span<const std::uint8_t> image, std::uint64_t offset) {
  check_bounds(image.size(), offset, 4);
  return static_cast<std::uint32_t>(image[offset]) | static_cast<std::uint32_t>(image[offset + 1]) << 8 |
         static_cast<std::uint32_t>(image[offset + 2]) << 16 |
         static_cast<std::uint32_t>(image[offset + 3]) << 24;
}

void write(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t word) {
  store(image, offset, word, 4);
}

void apply_relocation(std::span<std::uint8_t> image, std::uint64_t offset, std::uint32_t type,
                      std::uint64_t value, std::uint32_t base) {
  switch (type) {
    case 0:
      return;
    case 1:
      if (value > 0xFF || offset >= image.size()) unrepresentable(type, value);
      image[offset] = static_cast<std::uint8_t>(value);
      return;
    case 2:
      if (value > 0xFFFF) unrepresentable(type, value);
      return store(image, offset, value, 2);
    case 3:
      if (value >= (std::uint64_t{1} << 20)) unrepresentable(type, value);
      return merge_low_bits(image, offset, value, 20);
    case 4:
      if (value > 0xFFFFFFFF) unrepresentable(type, value);
      return store(image, offset, value, 4);
    case 5:
      return store(image, offset, value, 8);
    case 6:
      return base_relative_16(image, offset, value, base);
    case 7:
      return word_address(image, offset, type, value, 18);
    case 8:
      return word_address(image, offset, type, value, 19);
    case 9:
      return base_relative_split(image, offset, value, base);
    case 14:
      return scaled_address(image, offset, type, value, 8);
    case 15:
      return scaled_address(image, offset, type, value, 16);
    case 16:
      return scaled_address(image, offset, type, value, 32);
    case 17:
      if (value >= (std::uint64_t{1} << 21)) unrepresentable(type, value);
      return merge_low_bits(image, offset, value, 21);
    default:
      fail_link("unknown Colossus relocation {}", type);
  }
}

}  // namespace ipu_elf
