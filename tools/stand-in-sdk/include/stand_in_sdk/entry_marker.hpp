// The entry marker of stand-in device code. Every routine and kernel entry in
// an object made by the stand-in SDK (and by the test support that makes
// stand-in runtime objects) starts with a reserved trap word, the length of
// the entry's name in bytes, and the name itself, zero padded to whole words.
// The emulated card reads this marker from tile memory at a call target and
// runs the routine or kernel of that name natively, so dispatch follows what
// is in memory, never a side table. Written by the stand-in SDK and its test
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

// Bytes of the marker for `name`: trap word, length word, padded name.
std::uint32_t entry_marker_size(std::string_view name);

// Code bytes of an entry of `size` bytes (a multiple of 4, at least
// entry_marker_size(name) + 4): the marker, then filler words that differ
// per name, ending in a zero word. Throws std::runtime_error when the
// size cannot hold the marker.
std::vector<std::uint8_t> marked_entry_code(std::string_view name, std::uint32_t size);

// The name in the marker at the start of `code`, or nothing when `code` does
// not start with a whole, well-formed marker.
std::optional<std::string> read_entry_marker(std::span<const std::uint8_t> code);

}  // namespace stand_in_sdk
