/*
 * Turns a tile's 32-bit instruction words into readable text. decode_instructions walks the words
 * from the start, trying in turn the multi-word barrier prologue, a three-word long setzi, and a
 * single word. Each match reports how many words it used, and the walk moves past them.
 * disassemble prints each decoded instruction prefixed by its starting word index.
 */
#include "ipu_runtime/static_codegen/disassembly.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "ipu_runtime/static_codegen/instruction_words.hpp"

namespace ipu_runtime::static_codegen {
namespace {

// The opcode is the top byte; the register fields are 4 bits wide, at bits 20 to 23 and 16 to 19.
std::uint32_t opcode(std::uint32_t w) { return w & 0xFF000000; }
std::uint32_t first_register(std::uint32_t w) { return (w >> 20) & 0xF; }
std::uint32_t second_register(std::uint32_t w) { return (w >> 16) & 0xF; }

// Decodes a long setzi when `words` starts with one.
bool decode_long_setzi(std::span<const std::uint32_t> words, DecodedInstruction& out) {
  if (words.size() < 3 || opcode(words[0]) != kSetziOpcode) return false;
  const std::uint32_t r = first_register(words[0]);
  const std::uint32_t high = words[0] & 0xFFFFF;
  if (high < ((kMaxShortSetzi + 1) >> 12)) return false;  // the value must need the long form
  // The two words after the setzi must be the shift word and an add, both naming the same register
  // r.
  if (words[1] != (kSetziShiftWord | (r << 20) | (r << 16))) return false;
  if ((words[2] & 0xFFFFF000) != (kAddOpcode | (r << 20) | (r << 16))) return false;
  out.words = 3;
  // The value is the first word's 20 bits shifted left 12, plus the add's low 12 bits. High
  // 0x12345 and low 0xABC give 0x12345ABC.
  out.text = fmt::format("setzi ${}, 0x{:x}", r, (high << 12) | (words[2] & 0xFFF));
  return true;
}

std::string decode_word(std::uint32_t w) {
  const std::uint32_t a = first_register(w);
  const std::uint32_t b = second_register(w);
  // Checked before the opcode, so this exact word never shows as its opcode's generic form.
  if (w == kExchangeEntryWord) return "exchange entry";
  switch (opcode(w)) {
    case kSetziOpcode:
      return fmt::format("setzi ${}, 0x{:x}", a, w & 0xFFFFF);
    case kCallOpcode:
      // With bit 19 clear, the 19-bit field is a word offset, shown as a byte address by shifting
      // left 2. With bit 19 set, the word falls through to the checks below.
      if ((w & 0x80000) == 0) return fmt::format("call 0x{:x}, ${}", (w & 0x7FFFF) << 2, a);
      break;
    case kBrzOpcode:
      if ((w & 0x80000) == 0) return fmt::format("brz ${}, 0x{:x}", a, (w & 0x7FFFF) << 2);
      break;
    case kBrOpcode:
      if ((w & 0xFFFFF) == 0) return fmt::format("br ${}", a);
      break;
    case kAddOpcode:
      // The low 16 bits are a signed immediate, so 0xFFFF prints as -1.
      return fmt::format("add ${}, ${}, {}", a, b, static_cast<std::int16_t>(w & 0xFFFF));
    default:
      break;
  }
  // Loads and stores match on the opcode plus bits 12 to 15 and carry a 12-bit unsigned offset.
  // Any word matched by nothing prints as a raw .word.
  if ((w & 0xFF00F000) == kLd32Base) return fmt::format("ld32 ${}, [${} + {}]", b, a, w & 0xFFF);
  if ((w & 0xFF00F000) == kSt32Base) return fmt::format("st32 ${}, [${} + {}]", b, a, w & 0xFFF);
  return fmt::format(".word 0x{:08x}", w);
}

}  // namespace

std::vector<DecodedInstruction> decode_instructions(std::span<const std::uint32_t> words) {
  std::vector<DecodedInstruction> out;
  std::size_t i = 0;
  while (i < words.size()) {
    DecodedInstruction decoded{i, 1, {}};
    const auto rest = words.subspan(i);
    if (rest.size() >= kBarrierPrologue.size() &&
        std::equal(kBarrierPrologue.begin(), kBarrierPrologue.end(), rest.begin())) {
      decoded.words = kBarrierPrologue.size();
      decoded.text = "barrier prologue";
    } else if (!decode_long_setzi(rest, decoded)) {
      decoded.text = decode_word(words[i]);
    }
    i += decoded.words;
    out.push_back(std::move(decoded));
  }
  return out;
}

std::string disassemble(std::span<const std::uint32_t> words) {
  std::string out;
  for (const DecodedInstruction& decoded : decode_instructions(words)) {
    fmt::format_to(std::back_inserter(out), "{}: {}\n", decoded.index, decoded.text);
  }
  return out;
}

}  // namespace ipu_runtime::static_codegen
