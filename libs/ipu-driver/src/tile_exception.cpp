/*
 * Turns a tile exception value into its register-style name by indexing a 16-entry table with the
 * value's low four bits, so every value yields a name.
 */
#include "ipu_driver/tile_exception.hpp"

#include <array>

namespace ipu_driver {

std::string_view tile_exception_name(TileException exception) noexcept {
  static constexpr std::array<std::string_view, 16> kNames = {
      "TEXCPT_NONE",          "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
      "TEXCPT_BOS",           "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
      "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
      "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",     "TEXCPT_IBRK",
  };
  return kNames[static_cast<std::size_t>(exception) & 0xF];
}

}  // namespace ipu_driver
