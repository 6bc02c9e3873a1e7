// The result of generating one tile's control code and how its words map to
// device addresses: GeneratedProgram (code bytes cut into placeable objects),
// GeneratedCodeLayout (the objects placed in tile SRAM), GeneratedCodeAddressing
// (contiguous from a base while sizing, or through a layout for the final
// image) and generated_address, which branch and call targets come from.
// The graph packager sizes and places the code; the emitters address it.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace ipu_runtime::static_codegen {

// A byte range [start, end) of a program's code.
struct CodeObject {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const CodeObject&, const CodeObject&) = default;
};

struct GeneratedProgram {
  std::vector<std::uint8_t> code;  // the words, each little-endian, in word order
  // One range per separately placeable object: 0 the main program, 1 the
  // template exchange trampoline (only with templates), then the pieces of
  // each template body in template order.
  std::vector<CodeObject> objects;
};

// Where one object is placed: device addresses [start, end).
struct CodePlacement {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
};

// One placed object: its byte range in the code and its device address.
struct CodeSegment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t address = 0;
  friend bool operator==(const CodeSegment&, const CodeSegment&) = default;
};

struct GeneratedCodeLayout {
  std::vector<CodeSegment> segments;  // one per object, in object order

  // The layout of `program` with object i at placements[i].start. Throws
  // RuntimeError "generated object placement count differs from the program"
  // or "generated object placement is too small" (end below start, or
  // shorter than the object).
  static GeneratedCodeLayout place(const GeneratedProgram& program,
                                   std::span<const CodePlacement> placements);
};

// Word i at base + 4 × i.
struct ContiguousCode {
  std::uint32_t base = 0;
};

// How word indices become device addresses while code is generated: contiguous
// from a base, or through a layout (borrowed; it outlives the generation).
using GeneratedCodeAddressing = std::variant<ContiguousCode, const GeneratedCodeLayout*>;

// The device address of word `index`. Contiguous: the integer-conversion
// error above 32 bits, then "generated code offset overflow" above
// 0x3FFFFFFF, then "generated code address overflow". Through a layout:
// "generated code offset overflow" when 4 × index overflows; the first
// segment holding the byte offset gives the address (the integer-conversion
// error when the offset into it exceeds 32 bits, "generated code address
// overflow" on a 32-bit wrap); "generated code target is outside its objects"
// when none does.
std::uint32_t generated_address(const GeneratedCodeAddressing& addressing, std::uint64_t index);

}  // namespace ipu_runtime::static_codegen
