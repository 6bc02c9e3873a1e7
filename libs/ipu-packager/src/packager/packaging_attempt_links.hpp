// The preliminary support images of a packaging attempt: per tile the list of
// symbols its support image must keep (the static runtime routines its code
// calls and the kernels of its compute steps, templates and exchange plans),
// and one link per distinct list into the low code window, shared by the
// tiles with equal lists. The code generator reads the routine and kernel
// addresses from these images; the placement sizes the final images by them.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_elf/link.hpp"
#include "ipu_elf/parsed_object.hpp"

namespace ipu_runtime {

// The symbols every support image keeps: the worker barrier, completion, host
// run and repeat call routines, then the cycle sampling routines when the
// code is profiled and the template patch routine when templates are used.
std::vector<std::string> base_retained_symbols(bool profiled, bool templates);

// What a tile's exchange plans add to its retained list.
struct TileSymbolNeeds {
  bool compact_runs = false;
  std::span<const std::string> template_symbols;  // symbols of the tile's template plans
  std::span<const std::string> kernel_symbols;    // kernel symbols of its exchange plans
};

// The base list, the exchange/compute run routine when the tile has compact
// runs, "veltra_" + the kernel of every compute step, and the symbols of its
// templates and exchange plans; sorted, without duplicates.
std::vector<std::string> tile_retained_symbols(std::span<const std::string> base,
                                               const ipu_compiler::LoweredTileProgram& program,
                                               const TileSymbolNeeds& needs);

struct PreliminaryImages {
  std::vector<ipu_elf::LinkedImage> images;  // one per distinct list, in order of first use
  std::vector<std::size_t> image_of_tile;    // index into images, per tile

  const ipu_elf::LinkedImage& of_tile(std::size_t tile) const { return images[image_of_tile[tile]]; }
};

// Links the device objects once per distinct retained list, in tile order,
// into the region 0x4c010..0x80000 with entry "veltra_static_start" and base
// 0x4c000, and logs INFO "linked preliminary tile support images" with
// `tiles`. The linker's error passes through.
PreliminaryImages link_preliminary_images(std::span<const ipu_elf::ParsedObject* const> objects,
                                          std::span<const std::vector<std::string>> retained_by_tile);

}  // namespace ipu_runtime
