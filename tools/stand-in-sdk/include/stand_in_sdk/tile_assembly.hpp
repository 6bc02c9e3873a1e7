// The stand-in compiler's assembler for tile assembly: which exported labels
// are entries and which are one-word patch sites, and the code words it
// writes for each entry. An exported label whose next instruction line
// (after any ".globl"/".global" lines) is "setzi $<reg>, <number>" is a patch
// site inside the entry that contains it; every other exported name is an
// entry. An entry's words are its "setzi $<reg>, <number>" (one-word form)
// and "br $<reg>" lines, in source order, encoded as the control-code
// generator encodes them ($mN and $N both name register N); every other line
// is left to filler. Used by the stand-in compiler (popc).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stand_in_sdk/stand_in_objects.hpp"

namespace stand_in_sdk {

// The word of one instruction line, or nothing when the stand-in does not
// encode it (another mnemonic, a symbolic or too large operand).
std::optional<std::uint32_t> assemble_instruction(std::string_view line);

// The entries of preprocessed tile assembly, in the order of `exported`
// (the names of its ".globl" directives), each with its words and patch
// sites and size 0 (the compiler sizes them). An exported patch site with no
// entry before it becomes an entry of its own.
std::vector<CodeSymbol> assemble_entries(const std::vector<std::string>& lines,
                                         const std::vector<std::string>& exported);

}  // namespace stand_in_sdk
