// Supervisor instruction words of the generated control code: the register
// roles, the encoder of every instruction form the generator writes, and the
// fixed words the emitters write as constants. TileCode appends through these
// encoders; the disassembler reads the same forms back.
//
// Bit fields: bits 24..31 opcode, bits 20..23 first register, bits 16..19
// second register. An operand that does not fit its field throws
// ipu_exchange::ExchangeError of kind Schedule with the form's reason
// ("setzi operand", "call operand", "brz operand", "ld32 operand",
// "st32 operand"); a register above 15 is refused the same way.
#pragma once

#include <array>
#include <cstdint>

#include "ipu_exchange/words.hpp"

namespace ipu_runtime::static_codegen {

// Register roles.
inline constexpr std::uint8_t kStackPointer = 11;  // byte address; load/store offsets count words
inline constexpr std::uint8_t kKernelLink = 10;    // kernels, exchange plans, cycle samplers
inline constexpr std::uint8_t kRoutineLink = 9;    // static runtime routines, template bodies
inline constexpr std::uint8_t kBarrierLink = 7;    // the worker barrier
inline constexpr std::uint8_t kRegisterCount = 16;

// Opcodes (bits 24..31).
inline constexpr std::uint32_t kSetziOpcode = 0x19000000;
inline constexpr std::uint32_t kCallOpcode = 0x18000000;
inline constexpr std::uint32_t kBrzOpcode = 0x13000000;
inline constexpr std::uint32_t kBrOpcode = 0x43000000;
inline constexpr std::uint32_t kAddOpcode = 0x22000000;
inline constexpr std::uint32_t kLd32Base = 0x0100F000;
inline constexpr std::uint32_t kSt32Base = 0x4F00F000;
// Second word of the long setzi form, before its register fields.
inline constexpr std::uint32_t kSetziShiftWord = 0x4200A00C;

// Largest value of the one-word setzi form.
inline constexpr std::uint32_t kMaxShortSetzi = 0xFFFFF;
// Call and branch targets: word aligned and below 2 MiB.
inline constexpr std::uint32_t kBranchTargetMask = 0xFFE00003;
// Largest word offset of ld32 and st32.
inline constexpr std::uint32_t kMaxLoadStoreOffset = 4095;

// Words with a fixed meaning.
inline constexpr std::uint32_t kExchangeEntryWord = ipu_exchange::kEntryWord;  // 0x41800003
inline constexpr std::array<std::uint32_t, 4> kBarrierPrologue{0x43F080A7, 0x43F080A4, 0x19800001,
                                                               0x438080A6};
// call with link $9 and target 0, completed once the template body is placed.
inline constexpr std::uint32_t kTemplateCallPlaceholder = 0x18900000;
// brz $0 with target 0, completed once the loop exit is known.
inline constexpr std::uint32_t kLoopExitPlaceholder = 0x13000000;
// First word of the idle-tile exchange program: such a plan needs no barrier.
inline constexpr std::uint32_t kIdleExchangeFirstWord = 0x40C00000;

// Throws ExchangeError of kind Schedule with `reason`.
[[noreturn]] void throw_operand_error(const char* reason);

// One-word encoders, usable in constant expressions. Each throws
// ExchangeError (Schedule) as stated above.
constexpr bool is_register(std::uint8_t reg) { return reg < kRegisterCount; }
constexpr bool is_branch_target(std::uint32_t target) { return (target & kBranchTargetMask) == 0; }

// setzi $reg, value with value ≤ 0xFFFFF (the one-word form).
constexpr std::uint32_t encode_short_setzi(std::uint8_t reg, std::uint32_t value) {
  if (!is_register(reg) || value > kMaxShortSetzi) throw_operand_error("setzi operand");
  return kSetziOpcode | (std::uint32_t{reg} << 20) | value;
}

// call target with the return address in $link.
constexpr std::uint32_t encode_call(std::uint32_t target, std::uint8_t link) {
  if (!is_register(link) || !is_branch_target(target)) throw_operand_error("call operand");
  return kCallOpcode | (std::uint32_t{link} << 20) | (target >> 2);
}

// brz $reg, target: branch to target when $reg is zero.
constexpr std::uint32_t encode_brz(std::uint8_t reg, std::uint32_t target) {
  if (!is_register(reg) || !is_branch_target(target)) throw_operand_error("brz operand");
  return kBrzOpcode | (std::uint32_t{reg} << 20) | (target >> 2);
}

// br $reg: branch to the address in $reg. A register above 15 is refused
// with "call operand" (the generator never writes one).
constexpr std::uint32_t encode_br(std::uint8_t reg) {
  if (!is_register(reg)) throw_operand_error("call operand");
  return kBrOpcode | (std::uint32_t{reg} << 20);
}

// ld32 $dest, [$base + offset], offset counting words.
constexpr std::uint32_t encode_ld32(std::uint8_t dest, std::uint8_t base, std::uint32_t offset) {
  if (!is_register(dest) || !is_register(base) || offset > kMaxLoadStoreOffset)
    throw_operand_error("ld32 operand");
  return kLd32Base | (std::uint32_t{base} << 20) | (std::uint32_t{dest} << 16) | offset;
}

// st32 $source, [$base + offset], offset counting words.
constexpr std::uint32_t encode_st32(std::uint8_t source, std::uint8_t base, std::uint32_t offset) {
  if (!is_register(source) || !is_register(base) || offset > kMaxLoadStoreOffset)
    throw_operand_error("st32 operand");
  return kSt32Base | (std::uint32_t{base} << 20) | (std::uint32_t{source} << 16) | offset;
}

// add $dest, $source, n. The generator writes only fixed instances of it,
// so it is evaluated at compile time; a register above 15 does not compile.
consteval std::uint32_t encode_add(std::uint8_t dest, std::uint8_t source, std::int16_t n) {
  if (!is_register(dest) || !is_register(source)) throw "add register out of range";
  return kAddOpcode | (static_cast<std::uint32_t>(dest) << 20) | (static_cast<std::uint32_t>(source) << 16) |
         static_cast<std::uint16_t>(n);
}

// Fixed words of the emitters.
inline constexpr std::uint32_t kOpenCounterFrame =
    encode_add(kStackPointer, kStackPointer, -8);  // 0x22BBFFF8
inline constexpr std::uint32_t kCloseCounterFrame =
    encode_add(kStackPointer, kStackPointer, 8);  // 0x22BB0008
inline constexpr std::uint32_t kOpenCallSiteFrame =
    encode_add(kStackPointer, kStackPointer, -32);  // 0x22BBFFE0
inline constexpr std::uint32_t kCloseCallSiteFrame =
    encode_add(kStackPointer, kStackPointer, 32);                                               // 0x22BB0020
inline constexpr std::uint32_t kOpenBodyFrame = encode_add(kStackPointer, kStackPointer, -16);  // 0x22BBFFF0
inline constexpr std::uint32_t kCloseBodyFrame = encode_add(kStackPointer, kStackPointer, 16);  // 0x22BB0010
inline constexpr std::uint32_t kDecrementR0 = encode_add(0, 0, -1);                             // 0x2200FFFF
inline constexpr std::uint32_t kDecrementR2 = encode_add(2, 2, -1);                             // 0x2222FFFF
inline constexpr std::uint32_t kAdvanceR2ByWord = encode_add(2, 2, 4);                          // 0x22220004
// The invocation counter at [$11 + 0].
inline constexpr std::uint32_t kStoreCounter = encode_st32(0, kStackPointer, 0);  // 0x4FB0F000
inline constexpr std::uint32_t kLoadCounter = encode_ld32(0, kStackPointer, 0);   // 0x01B0F000

}  // namespace ipu_runtime::static_codegen
