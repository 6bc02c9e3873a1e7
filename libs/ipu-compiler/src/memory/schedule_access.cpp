#include "memory/schedule_access.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace ipu_compiler::memory_detail {

void require_tile_in_schedule(std::uint16_t tile, std::uint16_t tile_count) {
  if (tile >= tile_count) {
    throw std::logic_error(fmt::format("tile {} lies outside the schedule's {} tiles", tile, tile_count));
  }
}

}  // namespace ipu_compiler::memory_detail
