/*
 * Appends encoded instruction words to a tile's code buffer and serialises the buffer to bytes.
 * Each helper wraps one encoder, while setzi and jump can expand into several words.
 */
#include "ipu_runtime/static_codegen/tile_code.hpp"

#include "ipu_common/fatal.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"

namespace ipu_runtime::static_codegen {

void throw_operand_error(const char* reason) { throw ipu_exchange::ExchangeError::schedule(reason); }

std::vector<std::uint32_t> setzi_words(std::uint8_t reg, std::uint32_t value) {
  // Larger values take three words: a short setzi of value >> 12, a word that shifts the register
  // left by 12, and an add of the low 12 bits. Example: if 0x12345 needs the long form, the
  // register holds 0x12, then 0x12000, then 0x12345.
  if (value <= kMaxShortSetzi) return {encode_short_setzi(reg, value)};
  const std::uint32_t high = encode_short_setzi(reg, value >> 12);
  const std::uint32_t r = reg;
  return {high, kSetziShiftWord | (r << 20) | (r << 16),
          kAddOpcode | (r << 20) | (r << 16) | (value & 0xFFF)};
}

void TileCode::setzi(std::uint8_t reg, std::uint32_t value) { raw(setzi_words(reg, value)); }

void TileCode::call(std::uint32_t target, std::uint8_t link) { raw(encode_call(target, link)); }

void TileCode::jump(std::uint32_t target) {
  // The jump overwrites register 0 with the target.
  setzi(0, target);
  raw(encode_br(0));
}

void TileCode::brz(std::uint8_t reg, std::uint32_t target) { raw(encode_brz(reg, target)); }

void TileCode::br(std::uint8_t reg) { raw(encode_br(reg)); }

void TileCode::ld32(std::uint8_t dest, std::uint8_t base, std::uint32_t offset) {
  raw(encode_ld32(dest, base, offset));
}

void TileCode::st32(std::uint8_t source, std::uint8_t base, std::uint32_t offset) {
  raw(encode_st32(source, base, offset));
}

void TileCode::overwrite(std::size_t index, std::uint32_t word) {
  if (index >= words_.size())
    ipu_common::fatal("generated code placeholder index is past the end of the code");
  // Used to fill a placeholder once its target is known.
  words_[index] = word;
}

std::vector<std::uint8_t> TileCode::bytes() const {
  std::vector<std::uint8_t> out;
  out.reserve(words_.size() * 4);
  for (std::uint32_t w : words_) {
    // Each word is written low byte first.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(w >> shift));
  }
  return out;
}

}  // namespace ipu_runtime::static_codegen
