#include "stand_in_sdk/entry_marker.hpp"

#include <stdexcept>

namespace stand_in_sdk {
namespace {

void put_word(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

std::uint32_t get_word(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t word = 0;
  for (int i = 0; i < 4; ++i) word |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return word;
}

}  // namespace

std::uint32_t entry_marker_size(std::string_view name) {
  return 8 + static_cast<std::uint32_t>((name.size() + 3) / 4 * 4);
}

std::vector<std::uint8_t> marked_entry_code(std::string_view name, std::uint32_t size) {
  const std::uint32_t marker = entry_marker_size(name);
  if (size % 4 != 0 || size < marker + 4)
    throw std::runtime_error("entry of " + std::to_string(size) + " bytes cannot hold the marker of " +
                                std::string(name));
  std::vector<std::uint8_t> bytes(size);
  put_word(bytes, 0, kEntryTrapWord);
  put_word(bytes, 4, static_cast<std::uint32_t>(name.size()));
  for (std::size_t i = 0; i < name.size(); ++i) bytes[8 + i] = static_cast<std::uint8_t>(name[i]);
  std::uint32_t state = 2166136261u;
  for (char c : name) state = (state ^ static_cast<std::uint8_t>(c)) * 16777619u;
  for (std::uint32_t offset = marker; offset + 4 < size; offset += 4) {
    state = state * 1664525u + 1013904223u;
    put_word(bytes, offset, state);
  }
  return bytes;
}

std::optional<std::string> read_entry_marker(std::span<const std::uint8_t> code) {
  if (code.size() < 8 || get_word(code, 0) != kEntryTrapWord) return std::nullopt;
  const std::uint32_t length = get_word(code, 4);
  if (length == 0 || length > code.size() - 8) return std::nullopt;
  std::string name(reinterpret_cast<const char*>(code.data() + 8), length);
  if (name.find('\0') != std::string::npos) return std::nullopt;
  return name;
}

}  // namespace stand_in_sdk
