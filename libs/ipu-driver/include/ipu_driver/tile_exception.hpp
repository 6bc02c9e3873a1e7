// TileException: the exception kind a tile context reports in bits 4-7 of its
// context status. The tile diagnostics of the host runner print it by name
// when they describe a stalled or failed tile.
#pragma once

#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace ipu_driver {

enum class TileException : std::uint8_t {
  None = 0,
  Rbrk = 1,
  Pbrk0 = 2,
  Pbrk1 = 3,
  Bos = 4,
  Fp = 5,
  Conflict = 6,
  Exconf = 7,
  InvalidAddr = 8,
  InvalidOp = 9,
  InvalidPc = 10,
  Dbrk = 11,
  InvalidInstr = 12,
  Exerr = 13,
  Memerr = 14,
  Ibrk = 15,
};

// (status >> 4) & 0xF; the other bits do not matter.
constexpr TileException tile_exception_from_status(std::uint32_t status) noexcept {
  return static_cast<TileException>((status >> 4) & 0xF);
}

// "TEXCPT_NONE", "TEXCPT_INVALID_ADDR", ...
std::string_view tile_exception_name(TileException exception) noexcept;

}  // namespace ipu_driver

template <>
struct fmt::formatter<ipu_driver::TileException> : fmt::formatter<std::string_view> {
  auto format(ipu_driver::TileException exception, fmt::format_context& context) const {
    return fmt::formatter<std::string_view>::format(ipu_driver::tile_exception_name(exception), context);
  }
};
