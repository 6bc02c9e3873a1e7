// A reader of generated control code: prints a word list as the supervisor
// instructions the generator writes ("setzi $5, 0xfffff", "call 0x1ffffc, $10",
// "ld32 $0, [$11 + 0]"), the long setzi form and the barrier prologue as one
// line each. Words of any other form print as ".word 0x...". Used in test
// failure messages and when reading generated code by hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ipu_runtime::static_codegen {

struct DecodedInstruction {
  std::size_t index = 0;  // of its first word
  std::size_t words = 1;  // words it spans
  std::string text;
};

std::vector<DecodedInstruction> decode_instructions(std::span<const std::uint32_t> words);

// One line per instruction: "<first word index>: <text>".
std::string disassemble(std::span<const std::uint32_t> words);

}  // namespace ipu_runtime::static_codegen
