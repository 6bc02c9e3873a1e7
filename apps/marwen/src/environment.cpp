// Environment lookups and Unicode white-space trimming.
#include "marwen/environment.hpp"

#include <cstdint>
#include <memory>

#include "ipu_common/utf8.hpp"

namespace marwen {

Environment Environment::process() { return Environment(ipu_common::process_environment_variable); }

Environment Environment::from_map(std::map<std::string, std::string, std::less<>> variables) {
  // The map is moved into a shared immutable table that the lambda captures, so copies of the
  // Environment share one table. The transparent std::less<> lets find take a string_view without
  // building a std::string.
  auto table = std::make_shared<const std::map<std::string, std::string, std::less<>>>(std::move(variables));
  return Environment([table](std::string_view name) -> std::optional<std::string> {
    auto it = table->find(name);
    if (it == table->end()) return std::nullopt;
    return it->second;
  });
}

std::optional<std::string> Environment::text(std::string_view name) const {
  auto value = raw(name);
  // Non-UTF-8 values are reported as absent, so callers of text cannot tell them apart from unset
  // variables.
  if (!value || !ipu_common::is_utf8(*value)) return std::nullopt;
  return value;
}

// Unlike text, path applies no UTF-8 check and keeps the raw bytes.
std::optional<std::filesystem::path> Environment::path(std::string_view name) const {
  auto value = raw(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(*value);
}

namespace {

// Decodes the code point at `pos`; the text is known to be valid UTF-8.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) noexcept {
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte gives the sequence length: 0xc3 gives 2, 0xe2 gives 3 and 0xf0 gives 4.
  length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  // The mask keeps the lead byte's payload bits. For the bytes c2 a0: 0xc2 & 0x1f = 0x02, and
  // (0x02 << 6) | (0xa0 & 0x3f) = 0xa0, which is_unicode_space accepts.
  char32_t cp = length == 1 ? lead : lead & (0x7f >> length);
  for (std::size_t i = 1; i < length; ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3f);
  return cp;
}

bool is_unicode_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) noexcept {
  std::size_t length = 0;
  while (!text.empty() && is_unicode_space(decode_at(text, 0, length))) text.remove_prefix(length);
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    if (!is_unicode_space(decode_at(text, start, length))) break;
    // Removes all bytes of that last code point, then the loop tests the new last one.
    text.remove_suffix(text.size() - start);
  }
  return text;
}

}  // namespace marwen
