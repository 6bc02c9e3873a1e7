// The per-tile step of executable placement in a packaging attempt: place a
// tile's generated code and support image afresh into the code windows its
// occupied ranges leave, or check that the placement stored by an earlier
// attempt still fits and keep it. The packaging attempt runs it on every
// tile in parallel, with the allocation footprints first and the fixed or
// immovable allocation ranges when it falls back to moving tensors.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ipu_elf/link.hpp"
#include "ipu_runtime/packager/address_range.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"

namespace ipu_runtime {

struct TilePlacementRequest {
  std::uint16_t tile = 0;
  std::span<const std::uint32_t> requirements;  // the tile's object sizes to place
  std::span<const AddressRange> occupied;       // ranges code must keep clear of
  std::uint32_t plan_end = 0;
  std::span<const ipu_elf::ParsedObject* const> objects;  // the device objects
  std::span<const std::string> retained_symbols;
  const ipu_elf::LinkedImage* preliminary_image = nullptr;  // the tile's preliminary support image
  const ExecutablePlacement* stored = nullptr;              // null: place afresh
};

// Sum of the sizes of the image's runs. RuntimeError "linked image occupied
// size overflow", or the integer-conversion error for a run beyond 32 bits.
std::uint32_t linked_image_occupied_size(const ipu_elf::LinkedImage& image);

// Afresh: place_generated_with_segmented_support into
// executable_regions_for_tile(occupied, plan end, nothing); its error becomes
// "tile {} needs {:?} bytes for generated code and host executable objects
// plus {} bytes of preliminary support image: {}". Reusing: a copy of the
// stored placement, or RuntimeError "pinned executable placement on tile {}
// is too small: ...", "tensor relocation did not preserve pinned executable
// interval 0x{:x}..0x{:x} on tile {}" or "pinned executable intervals overlap
// on tile {}".
ExecutablePlacement place_tile_executable(const TilePlacementRequest& request);

}  // namespace ipu_runtime
