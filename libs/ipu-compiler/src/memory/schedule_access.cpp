/*
 * Stops the run through ipu_common::fatal when an allocation's tile is not below the schedule's
 * tile count.
 */
#include "memory/schedule_access.hpp"

#include <fmt/format.h>

#include "ipu_common/fatal.hpp"

namespace ipu_compiler::memory_detail {

void require_tile_in_schedule(std::uint16_t tile, std::uint16_t tile_count) {
  if (tile >= tile_count) {
    ipu_common::fatal(fmt::format("tile {} lies outside the schedule's {} tiles", tile, tile_count));
  }
}

}  // namespace ipu_compiler::memory_detail
