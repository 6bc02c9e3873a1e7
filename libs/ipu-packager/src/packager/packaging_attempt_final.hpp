// The stages of a packaging attempt between static data placement and the
// application: the static runtime against the graph's allocations (which
// may end the attempt with a relayout) and the final images: every tile's
// code re-emitted with the static data addresses, its support image linked
// into the placed regions, and the code emitted once more against it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_elf/link.hpp"
#include "ipu_runtime/static_codegen/generated_code.hpp"
#include "packaging_attempt_products.hpp"
#include "packaging_attempt_static_data.hpp"

namespace ipu_runtime {

// True when Home allocations overlapped some tile's static runtime and the
// compaction (label "static runtime placement", keeping tensors out of the
// static runtime ranges merged with the code's elements) moved tensors: the
// attempt then ends with a relayout. RuntimeError "static template data
// overlaps transients that cannot be relocated" when nothing moved; the
// compaction's errors pass through.
bool relocate_for_static_runtime(ExecutableGraph& graph, const PlacedAttempt& attempt,
                                 std::span<const TileStaticData> data);

// No Home allocation (extended to its largest kernel access) overlaps its
// tile's static runtime or code elements. RuntimeError "static runtime or
// executable memory element overlaps tensor {} ({resident|transient}) on
// tile {} at 0x{:x}..0x{:x}" or "allocation address overflow".
void check_allocations_clear(const ExecutableGraph& graph, const PlacedAttempt& attempt,
                             std::span<const TileStaticData> data);

struct FinalImages {
  std::vector<ipu_elf::LinkedImage> images;  // one per distinct (regions, symbols)
  std::vector<std::size_t> image_of_tile;
  std::vector<static_codegen::GeneratedProgram> programs;  // final, against the final images
  std::vector<std::uint32_t> program_addresses;            // entry of each tile's code

  const ipu_elf::LinkedImage& of_tile(std::size_t tile) const { return images[image_of_tile[tile]]; }
};

// Stage 11 with the size report between the final link and the final
// emission. RuntimeError "generated program shape changed after static-data
// relocation", "failed to link support image for logical tile {} ...",
// "final support segment address overflow", "final support segment
// 0x{:x}..0x{:x} escaped its reservation on tile {}"; the emitter's errors.
FinalImages build_final_images(const PlacedAttempt& attempt, const PackagingAttemptArguments& arguments,
                               std::span<const TileStaticData> data);

// Stage 13: the final programs keep the placed shape, kernel accesses stay
// out of code and static data, and every kernel operand passes
// check_kernel_operands.
void check_final_attempt(const PlacedAttempt& attempt, const FinalImages& final_images,
                         std::span<const TileStaticData> data);

}  // namespace ipu_runtime
