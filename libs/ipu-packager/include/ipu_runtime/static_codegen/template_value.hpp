// StaticTemplateValue: how a step of a template body obtains one 32-bit
// quantity in the current instance: as an immediate (the same small value in
// every instance), from a slot of the instance record (differs between
// instances), from a slot of the shared table (the same value, too large for
// an immediate) or not at all. A 64-bit word: bits 0..15 the kind, bits
// 16..31 the slot, bits 32..63 the immediate. Made by TemplateRecords while
// a template is planned; read by the body emitter and the plan validations.
#pragma once

#include <cstdint>
#include <ostream>

namespace ipu_runtime::static_codegen {

enum class StaticTemplateValueKind : std::uint16_t { Immediate = 0, Record = 1, Shared = 2, None = 3 };

class StaticTemplateValue {
 public:
  // None.
  constexpr StaticTemplateValue() = default;

  // Immediate v; the planner makes them for v ≤ 0xFFFFF only.
  static constexpr StaticTemplateValue immediate(std::uint32_t v) {
    return StaticTemplateValue{std::uint64_t{v} << 32};
  }
  static constexpr StaticTemplateValue record(std::uint16_t slot) {
    return of(StaticTemplateValueKind::Record, slot);
  }
  static constexpr StaticTemplateValue shared(std::uint16_t slot) {
    return of(StaticTemplateValueKind::Shared, slot);
  }
  static constexpr StaticTemplateValue none() { return StaticTemplateValue{}; }
  // The value with exactly these 64 bits (any kind number).
  static constexpr StaticTemplateValue from_bits(std::uint64_t bits) { return StaticTemplateValue{bits}; }

  constexpr std::uint64_t bits() const noexcept { return bits_; }
  // The raw kind number; kind() names the four known ones.
  constexpr std::uint16_t kind_bits() const noexcept { return static_cast<std::uint16_t>(bits_); }
  constexpr StaticTemplateValueKind kind() const noexcept { return StaticTemplateValueKind{kind_bits()}; }
  constexpr std::uint16_t slot() const noexcept { return static_cast<std::uint16_t>(bits_ >> 16); }
  constexpr std::uint32_t immediate_value() const noexcept { return static_cast<std::uint32_t>(bits_ >> 32); }
  constexpr bool is_none() const noexcept { return kind() == StaticTemplateValueKind::None; }

  friend constexpr bool operator==(StaticTemplateValue, StaticTemplateValue) = default;

  // "Immediate(7)", "Record(3)", "Shared(0)", "None", or "Kind9(slot 2)".
  friend std::ostream& operator<<(std::ostream& out, StaticTemplateValue value);

 private:
  constexpr explicit StaticTemplateValue(std::uint64_t bits) : bits_(bits) {}
  static constexpr StaticTemplateValue of(StaticTemplateValueKind kind, std::uint16_t slot) {
    return StaticTemplateValue{static_cast<std::uint64_t>(kind) | (std::uint64_t{slot} << 16)};
  }

  std::uint64_t bits_ = static_cast<std::uint64_t>(StaticTemplateValueKind::None);
};

}  // namespace ipu_runtime::static_codegen
