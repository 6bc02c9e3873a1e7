/*
 * Builds and reads entry code that starts with a marker: a trap word, the byte length of a text,
 * and the text itself, which is the entry name followed by one "name=value" line per definition.
 * marked_entry_code writes this layout and fills the rest of the entry; parse_entry_marker reads
 * it back. entry_marker_size predicts the marker's padded size from the same parts.
 * fits_entry_marker keeps out the definitions whose newline, NUL or '=' would break the line split
 * on reading. Words are stored little-endian.
 */
#include "stand_in_sdk/entry_marker.hpp"

#include <stdexcept>

namespace stand_in_sdk {
namespace {

// The caller must leave room for four bytes at `offset`.
void put_word(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

std::uint32_t get_word(std::span<const std::uint8_t> bytes, std::size_t offset) {
  std::uint32_t word = 0;
  for (int i = 0; i < 4; ++i) word |= std::uint32_t{bytes[offset + i]} << (8 * i);
  return word;
}

std::string marker_text(std::string_view name, std::span<const EntryDefinition> definitions) {
  std::string text(name);
  for (const EntryDefinition& definition : definitions) {
    if (!fits_entry_marker(definition))
      throw std::runtime_error("the definition " + definition.name + " of " + std::string(name) +
                               " cannot stand in an entry marker");
    text += "\n" + definition.name + "=" + definition.value;
  }
  return text;
}

// 8 header bytes, plus the text rounded up to whole words. For example, 7 bytes of text give 8 + 8
// = 16.
std::uint32_t padded(std::size_t bytes) { return 8 + static_cast<std::uint32_t>((bytes + 3) / 4 * 4); }

}  // namespace

bool fits_entry_marker(const EntryDefinition& definition) {
  const auto clean = [](std::string_view text) { return text.find_first_of(std::string_view("\n\0", 2)) == std::string_view::npos; };
  return !definition.name.empty() && definition.name.find('=') == std::string::npos && clean(definition.name) &&
         clean(definition.value);
}

std::uint32_t entry_marker_size(std::string_view name, std::span<const EntryDefinition> definitions) {
  std::size_t bytes = name.size();
  // Each definition adds 2 bytes, for its "\n" and "=", which matches what marker_text builds. For
  // example, name "foo" with "N=4" gives 7 bytes, so padded yields 16.
  for (const EntryDefinition& definition : definitions) bytes += 2 + definition.name.size() + definition.value.size();
  return padded(bytes);
}

std::vector<std::uint8_t> marked_entry_code(std::string_view name, std::uint32_t size,
                                            std::span<const EntryDefinition> definitions) {
  const std::string text = marker_text(name, definitions);
  const std::uint32_t marker = padded(text.size());
  // The entry must be whole words long and leave at least one word after the marker.
  if (size % 4 != 0 || size < marker + 4)
    throw std::runtime_error("entry of " + std::to_string(size) + " bytes cannot hold the marker of " +
                             std::string(name));
  std::vector<std::uint8_t> bytes(size);
  put_word(bytes, 0, kEntryTrapWord);
  put_word(bytes, 4, static_cast<std::uint32_t>(text.size()));
  for (std::size_t i = 0; i < text.size(); ++i) bytes[8 + i] = static_cast<std::uint8_t>(text[i]);
  // The name's bytes are hashed (xor, then multiply) to seed a linear congruential sequence.
  // Entries with the same name get the same filler, and different names usually get different
  // filler. The loop stops before the final word, which stays zero.
  std::uint32_t state = 2166136261u;
  for (char c : name) state = (state ^ static_cast<std::uint8_t>(c)) * 16777619u;
  for (std::uint32_t offset = marker; offset + 4 < size; offset += 4) {
    state = state * 1664525u + 1013904223u;
    put_word(bytes, offset, state);
  }
  return bytes;
}

std::optional<EntryMarker> parse_entry_marker(std::span<const std::uint8_t> code) {
  if (code.size() < 8 || get_word(code, 0) != kEntryTrapWord) return std::nullopt;
  const std::uint32_t length = get_word(code, 4);
  // A zero length, or text running past the code, means the code carries no marker.
  if (length == 0 || length > code.size() - 8) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(code.data() + 8), length);
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  EntryMarker marker;
  marker.size = padded(length);
  std::size_t line_end = text.find('\n');
  marker.name = std::string(text.substr(0, line_end));
  if (marker.name.empty()) return std::nullopt;
  while (line_end != std::string_view::npos) {
    const std::size_t start = line_end + 1;
    line_end = text.find('\n', start);
    const std::string_view line = text.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
    const std::size_t equals = line.find('=');
    // Every line after the name needs a non-empty key. The split is at the first '=', so a value
    // may be empty or may itself contain '='.
    if (equals == 0 || equals == std::string_view::npos) return std::nullopt;
    marker.definitions.push_back({std::string(line.substr(0, equals)), std::string(line.substr(equals + 1))});
  }
  return marker;
}

std::optional<std::string> read_entry_marker(std::span<const std::uint8_t> code) {
  std::optional<EntryMarker> marker = parse_entry_marker(code);
  if (!marker) return std::nullopt;
  return std::move(marker->name);
}

std::optional<std::vector<EntryDefinition>> read_entry_definitions(std::span<const std::uint8_t> code) {
  std::optional<EntryMarker> marker = parse_entry_marker(code);
  if (!marker) return std::nullopt;
  return std::move(marker->definitions);
}

}  // namespace stand_in_sdk
