// The entry marker of stand-in device code. Every routine and kernel entry in
// an object made by the stand-in SDK (and by the test support that makes
// stand-in runtime objects) starts with a reserved trap word, the length of
// the marker text in bytes, and the text itself, zero padded to whole words.
// The text is the entry's name, optionally followed by the definitions the
// entry was built with, one "\nKEY=VALUE" line each (for example
// "veltra_attention_softmax_f16\nATTENTION_HEAD_DIMENSION=72"); a text without
// a line break is a name alone, so markers written before definitions existed
// read the same. The emulated card reads this marker from tile memory at a
// call target and runs the routine or kernel of that name natively, with the
// build settings its definitions carry, so dispatch follows what is in
// memory, never a side table. Written by the stand-in SDK and its test
// support; read by the emulated card.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace stand_in_sdk {

// No instruction form of the generated control code has this opcode byte.
inline constexpr std::uint32_t kEntryTrapWord = 0xFEC0DE01;

// One build definition of an entry: a "-D<name>=<value>" of its compile.
struct EntryDefinition {
  std::string name;
  std::string value;

  friend bool operator==(const EntryDefinition&, const EntryDefinition&) = default;
};

// A whole marker read back: the name, the definitions in their order, and
// the marker's size in bytes (where the entry's code proper starts).
struct EntryMarker {
  std::string name;
  std::vector<EntryDefinition> definitions;
  std::uint32_t size = 0;
};

// Whether a definition can stand in a marker: a non-empty name without "="
// and neither name nor value holding a line break or a zero byte.
bool fits_entry_marker(const EntryDefinition& definition);

// Bytes of the marker for `name` and `definitions`: trap word, length word,
// padded text.
std::uint32_t entry_marker_size(std::string_view name, std::span<const EntryDefinition> definitions = {});

// Code bytes of an entry of `size` bytes (a multiple of 4, at least
// entry_marker_size(name, definitions) + 4): the marker, then filler words
// that differ per name, ending in a zero word. Throws std::runtime_error when
// the size cannot hold the marker or a definition does not fit a marker.
std::vector<std::uint8_t> marked_entry_code(std::string_view name, std::uint32_t size,
                                            std::span<const EntryDefinition> definitions = {});

// The marker at the start of `code`, or nothing when `code` does not start
// with a whole, well-formed marker.
std::optional<EntryMarker> parse_entry_marker(std::span<const std::uint8_t> code);

// The name in the marker at the start of `code` (as parse_entry_marker).
std::optional<std::string> read_entry_marker(std::span<const std::uint8_t> code);

// The definitions in the marker at the start of `code` (empty for a marker
// of a name alone), or nothing when the marker is not well formed.
std::optional<std::vector<EntryDefinition>> read_entry_definitions(std::span<const std::uint8_t> code);

}  // namespace stand_in_sdk
