// Executable placement: where a tile's code lies. The generated control
// program, cut into independently placeable code objects (and a pool for the
// tile's host executable objects), is packed into the tile's free 16 KiB code
// windows, and the support image (static runtime and kernels) is linked into
// what those objects leave free. ExecutablePlacementState carries the code
// sizes and placements from one packaging attempt to the next, so a relayout
// of tensors does not move code that still fits. The packaging attempt drives
// these per tile on the thread pool; the application assembly reads the
// placements back and patches the support image's set-immediate constants.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu_elf/link.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/packager/address_range.hpp"
#include "ipu_runtime/static_codegen/generated_code.hpp"

namespace ipu_runtime {

// Code objects and host pool members start on multiples of 8 bytes.
inline constexpr std::uint32_t kCodeObjectAlignment = 8;
// Largest immediate of the one-word set-immediate instruction.
inline constexpr std::uint32_t kSetziImmediateLimit = 0xfffff;
// Entry and relocation base of every tile's support image.
inline constexpr std::string_view kSupportImageEntry = "veltra_static_start";
inline constexpr std::uint32_t kSupportImageBase = ipu_exchange::tile_memory::kWindowStart;

struct ExecutablePlacement {
  // One range per generated code object in object order, then the host
  // executable-object pool when the tile has one.
  AddressRanges generated;
  // The ranges the linked support image occupies, sorted and merged.
  AddressRanges support_segments;

  friend bool operator==(const ExecutablePlacement&, const ExecutablePlacement&) = default;
};

// Per-tile object sizes: one list per tile, the code objects' byte sizes in
// object order and the host pool size last when the tile has one.
using GeneratedRequirements = std::vector<std::vector<std::uint32_t>>;

// Kept by the packaging loop across all attempts of one packaging run.
struct ExecutablePlacementState {
  // Empty until the first attempt records it; an entry never shrinks while
  // every tile keeps its number of objects.
  GeneratedRequirements requirements;
  // One per tile; absent until a placement succeeded, dropped whenever the
  // object layout of some tile changes.
  std::optional<std::vector<ExecutablePlacement>> placements;

  // Merges this attempt's sizes into the requirements and returns the sizes
  // to place: the larger of old and new per object while every tile keeps
  // its object count; the new sizes (placements dropped, one INFO event)
  // when some tile's count changed. RuntimeError "generated tile count
  // changed across graph relayout" for a different number of tiles.
  GeneratedRequirements update_generated_requirements(const GeneratedRequirements& sizes);
};

// The code objects' sizes, then the host pool (each member 8-byte aligned)
// when it is not empty. RuntimeError "host executable-object pool size
// overflow", or the integer-conversion error for an object beyond 32 bits.
std::vector<std::uint32_t> generated_object_sizes_with_host_pool(
    const static_codegen::GeneratedProgram& program, std::span<const AddressRange> host_objects);

// Packs `sizes` into `windows` (label "generated-code", alignment 8), then
// links the support image from `support_objects` into what is left (entry
// "veltra_static_start", the retained symbols, base 0x4c000). RuntimeError
// "generated program has no independently placeable objects", "support
// segment address overflow", "support image for tile {} has no segments";
// the packing error; the linker's ElfError unchanged.
ExecutablePlacement place_generated_with_segmented_support(
    std::uint16_t tile, std::span<const std::uint32_t> sizes,
    std::span<const ipu_elf::ParsedObject* const> support_objects,
    std::span<const std::string> retained_symbols, AddressRanges windows);
ExecutablePlacement place_generated_with_segmented_support(
    std::uint16_t tile, std::span<const std::uint32_t> sizes,
    std::span<const std::vector<std::uint8_t>> support_objects, std::span<const std::string> retained_symbols,
    AddressRanges windows);

// The first `objects` ranges: the control-code objects' placements.
// RuntimeError "generated placement omits control-code objects".
AddressRanges generated_code_placements(std::size_t objects, std::span<const AddressRange> ranges);

// The start of object 0's placement. RuntimeError "generated program has no
// entry object", or the errors of generated_code_placements.
std::uint32_t generated_code_entry(const static_codegen::GeneratedProgram& program,
                                   const ExecutablePlacement& placement);

// The host pool: the range after the code objects' ranges, if any.
// RuntimeError "generated placement has an invalid host-object pool" when
// more than one range follows them (or too few ranges).
std::optional<AddressRange> generated_host_pool(const static_codegen::GeneratedProgram& program,
                                                const ExecutablePlacement& placement);

struct PackedExecutableObjects {
  std::map<std::uint32_t, std::uint32_t> placements;  // object start -> new address
  AddressRanges placed;                               // the occupied ranges, merged
  AddressRanges used_elements;  // placed ranges widened to whole 16 KiB elements, merged
};

// Packs further executable objects into the tile's code windows
// (executable_regions_for_tile(a, plan_end, b)) and `extra_free` (the host
// pool), label "static executable". The packing error on failure.
PackedExecutableObjects pack_executable_objects_for_tile(std::span<const AddressRange> a, std::uint16_t tile,
                                                         std::uint32_t plan_end,
                                                         std::span<const AddressRange> objects,
                                                         std::span<const AddressRange> b,
                                                         std::span<const AddressRange> extra_free);

// Replaces the low 20 bits of the little-endian set-immediate word at
// `offset` by `value`. RuntimeError "setzi patch is outside its encoding
// range" for a value above 0xfffff or a word past the end of `code`.
void patch_setzi_immediate(std::span<std::uint8_t> code, std::size_t offset, std::uint32_t value);

}  // namespace ipu_runtime
