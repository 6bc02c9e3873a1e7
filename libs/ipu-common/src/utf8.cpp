// The UTF-8 check: each lead byte gives its sequence's width and the range of
// its second byte; the first byte out of range ends the invalid sequence.
#include "ipu_common/utf8.hpp"

namespace ipu_common {
namespace {

bool continuation(std::uint8_t byte) noexcept { return (byte & 0xc0) == 0x80; }

// The allowed range of the second byte after a lead byte of a 3- or 4-byte
// sequence (excluding overlong forms, surrogates and values past U+10FFFF).
bool valid_second(std::uint8_t lead, std::uint8_t second) noexcept {
  switch (lead) {
    case 0xe0:
      return second >= 0xa0 && second <= 0xbf;
    case 0xed:
      return second >= 0x80 && second <= 0x9f;
    case 0xf0:
      return second >= 0x90 && second <= 0xbf;
    case 0xf4:
      return second >= 0x80 && second <= 0x8f;
    default:
      return continuation(second);
  }
}

// The byte count of the sequence a lead byte starts; 0 for a byte that
// cannot start one.
std::size_t sequence_width(std::uint8_t lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

}  // namespace

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) noexcept {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint8_t lead = byte(i);
    std::size_t width = sequence_width(lead);
    if (width == 0) return Utf8Fault{i, 1};
    // Check the sequence's bytes one by one: the first bad byte ends the
    // invalid sequence, the end of the text makes it incomplete.
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= text.size()) return Utf8Fault{i, std::nullopt};
      bool ok = k == 1 && width > 2 ? valid_second(lead, byte(i + k)) : continuation(byte(i + k));
      if (!ok) return Utf8Fault{i, static_cast<std::uint8_t>(k)};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace ipu_common
