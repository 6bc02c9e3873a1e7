/*
 * Exercises executable placement step by step. It tracks the largest generated-object sizes per
 * tile, reads the entry address and optional host pool back out of a placement, and patches a
 * setzi immediate. It also links the support image into the windows the generated code leaves, and
 * packs further objects into free windows. The requirements state keeps its stored placement only
 * while each tile keeps the same number of objects. Placement failures arrive as RuntimeError with
 * fixed texts, except that an unknown retained symbol surfaces as ipu_elf::ElfError.
 */
#include "ipu_runtime/packager/executable_placement.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipu_common/log.hpp"
#include "ipu_elf/elf_error.hpp"
#include "ipu_runtime/packager/address_space.hpp"
#include "packager_fixture.hpp"
#include "stand_in_sdk/stand_in_objects.hpp"

namespace ipu_runtime {
namespace {

using packager_test::error_text;
using ::testing::ElementsAre;

TEST(ExecutablePlacementState, RequirementsOnlyGrowUntilTheObjectLayoutChanges) {
  // Collects log lines so the invalidation message can be counted below.
  ipu_common::log::ScopedCapture capture;
  ExecutablePlacementState state;
  EXPECT_EQ(state.update_generated_requirements({{0x100, 0x80}}), (GeneratedRequirements{{0x100, 0x80}}));
  // Gives the state a placement so the later steps can show whether it survives.
  state.placements = std::vector<ExecutablePlacement>(1);
  // The outer list has one entry per tile and the inner list that tile's object sizes; a shrunk
  // size is raised back to the stored maximum, so {0xc0, 0x80} yields {0x100, 0x80}, the placement
  // stays and nothing is logged.
  EXPECT_EQ(state.update_generated_requirements({{0xc0, 0x80}}), (GeneratedRequirements{{0x100, 0x80}}));
  EXPECT_TRUE(state.placements.has_value());
  EXPECT_TRUE(
      capture.find("invalidating executable placement after generated object topology changed").empty());

  // A third object on the tile changes the layout: the new sizes replace the old outright, the
  // placement is dropped and the invalidation is logged exactly once.
  EXPECT_EQ(state.update_generated_requirements({{0x100, 0x80, 0x20}}),
            (GeneratedRequirements{{0x100, 0x80, 0x20}}));
  EXPECT_FALSE(state.placements.has_value());
  EXPECT_EQ(capture.find("invalidating executable placement after generated object topology changed").size(),
            1u);

  // Two tiles against the stored one is not a relayout but an error.
  EXPECT_EQ(error_text<RuntimeError>([&] {
              state.update_generated_requirements({{1}, {2}});
            }),
            "generated tile count changed across graph relayout");
}

// Sizes the zero-filled code to the largest object end, so every object range lies inside the
// program's code; with no objects the code is empty.
static_codegen::GeneratedProgram program_with_objects(std::vector<static_codegen::CodeObject> objects) {
  std::uint64_t end = 0;
  for (const auto& object : objects) end = std::max(end, object.end);
  return static_codegen::GeneratedProgram{std::vector<std::uint8_t>(end), std::move(objects)};
}

TEST(ExecutablePlacement, HostPoolAlignsEachMemberToEightBytes) {
  const auto program = program_with_objects({{0, 0x40}, {0x40, 0x60}});
  // Without host ranges each object keeps its own size, 0x40 and 0x20; with them one extra size is
  // appended for the pool.
  EXPECT_THAT(generated_object_sizes_with_host_pool(program, {}), ElementsAre(0x40, 0x20));
  const AddressRanges host{{0x100, 0x105}, {0x200, 0x208}, {0x300, 0x2f0}};
  // Pool size traced: 5 bytes round up to 8, 8 stays 8 and the inverted 0x300..0x2f0 range adds
  // nothing, giving 16.
  EXPECT_THAT(generated_object_sizes_with_host_pool(program, host), ElementsAre(0x40, 0x20, 16));
}

TEST(ExecutablePlacement, ReadsEntryAndHostPoolBack) {
  const auto program = program_with_objects({{0, 0x40}, {0x40, 0x60}});
  // One range per code object and no extra range, so there is no host pool.
  ExecutablePlacement placement{{{0x58000, 0x58040}, {0x58040, 0x58060}}, {}};
  // The entry is the start of the first object's range.
  EXPECT_EQ(generated_code_entry(program, placement), 0x58000u);
  EXPECT_EQ(generated_host_pool(program, placement), std::nullopt);
  placement.generated.push_back({0x5c000, 0x5c010});
  // One range beyond the object count is read back as the host pool.
  EXPECT_EQ(generated_host_pool(program, placement), (AddressRange{0x5c000, 0x5c010}));
  placement.generated.push_back({0x5c010, 0x5c020});
  // Two ranges beyond it are refused rather than taken as a pool.
  EXPECT_EQ(error_text<RuntimeError>([&] { generated_host_pool(program, placement); }),
            "generated placement has an invalid host-object pool");
  EXPECT_EQ(error_text<RuntimeError>([&] {
              // Three code objects but only two ranges.
              generated_code_placements(3, {{{1, 2}, {2, 3}}});
            }),
            "generated placement omits control-code objects");
  EXPECT_EQ(error_text<RuntimeError>([&] { generated_code_entry(program_with_objects({}), placement); }),
            "generated program has no entry object");
}

TEST(ExecutablePlacement, SetziPatchKeepsTheOpcodeAndChecksItsRange) {
  std::vector<std::uint8_t> code{0, 0, 0, 0, 0xcd, 0xab, 0x30, 0x19, 0xff};
  // Read as a little-endian word at offset 4, 0x1930abcd has its low 20 bits replaced by 0x12345,
  // giving 0x19312345; the top 12 bits and the bytes outside the word stay as they were.
  patch_setzi_immediate(code, 4, 0x12345);
  EXPECT_THAT(code, ElementsAre(0, 0, 0, 0, 0x45, 0x23, 0x31, 0x19, 0xff));
  // 0x100000 needs 21 bits and is refused.
  EXPECT_EQ(error_text<RuntimeError>([&] { patch_setzi_immediate(code, 4, 0x100000); }),
            "setzi patch is outside its encoding range");
  // Offsets leaving fewer than four bytes, or lying past the end, are refused with the same text.
  EXPECT_EQ(error_text<RuntimeError>([&] { patch_setzi_immediate(code, code.size() - 3, 1); }),
            "setzi patch is outside its encoding range");
  EXPECT_EQ(error_text<RuntimeError>([&] { patch_setzi_immediate(code, code.size() + 4, 1); }),
            "setzi patch is outside its encoding range");
}

// The stand-in static runtime and one kernel, as bytes.
std::vector<std::vector<std::uint8_t>> support_objects() {
  std::vector<std::vector<std::uint8_t>> objects{stand_in_sdk::static_runtime_object()};
  const std::vector<std::string> kernels{"add_f16"};
  for (auto& object : stand_in_sdk::kernel_objects(kernels)) objects.push_back(std::move(object));
  return objects;
}

// Symbols the support link must keep in the image.
const std::vector<std::string> kRetained{"veltra_add_f16", "veltra_static_complete",
                                         "veltra_static_worker_barrier"};

TEST(ExecutablePlacement, SupportImageLinksIntoWhatTheCodeLeaves) {
  // Two windows; the generated object fills the first exactly.
  const AddressRanges windows{{0x58000, 0x5bfc0}, {0x5c000, 0x5ffc0}};
  // 0x3fc0 is exactly the first window's size, leaving only the second window for the support
  // image.
  const std::vector<std::uint32_t> sizes{0x3fc0};
  const ExecutablePlacement placement =
      place_generated_with_segmented_support(7, sizes, support_objects(), kRetained, windows);
  EXPECT_THAT(placement.generated, ElementsAre(AddressRange{0x58000, 0x5bfc0}));
  ASSERT_EQ(placement.support_segments.size(), 1u);
  EXPECT_EQ(placement.support_segments[0].start, 0x5c000u);
  EXPECT_LE(placement.support_segments[0].end, 0x5ffc0u);
}

TEST(ExecutablePlacement, PlacementErrors) {
  // Windows derived for a tile with nothing occupied.
  const AddressRanges windows = executable_regions_for_tile({}, 0x58000, {});
  const auto objects = support_objects();
  EXPECT_EQ(error_text<RuntimeError>(
                [&] { place_generated_with_segmented_support(3, {}, objects, kRetained, windows); }),
            "generated program has no independently placeable objects");
  // 0x4000 (16384) bytes is 64 bytes more than the largest gap of 0x3fc0 (16320) bytes.
  const std::vector<std::uint32_t> huge{0x4000};
  std::uint32_t free = 0;
  for (const AddressRange& window : windows) free += window.size();
  EXPECT_EQ(
      error_text<RuntimeError>(
          [&] { place_generated_with_segmented_support(3, huge, objects, kRetained, windows); }),
      fmt::format("no tile-memory gap can hold a 16384-byte generated-code object on tile 3: {} free bytes, "
                  "16320-byte largest gap",
                  free));

  const std::vector<std::uint32_t> sizes{0x100};
  const std::vector<std::string> missing{"veltra_missing_kernel"};
  // An unknown retained symbol comes out of the linker as ipu_elf::ElfError, not wrapped in
  // RuntimeError.
  EXPECT_THROW(place_generated_with_segmented_support(3, sizes, objects, missing, windows),
               ipu_elf::ElfError);
}

TEST(ExecutablePlacement, FurtherObjectsPackIntoWindowsAndReserveWholeElements) {
  const AddressRanges occupied{{0x58000, 0x7c000}};
  const AddressRanges objects{{0x100, 0x180}, {0x200, 0x240}};
  const AddressRanges pool{{0x90000, 0x90100}};
  // The pool is the tightest free range, so best fit, largest first, puts the 0x80-byte object at
  // its start and the 0x40-byte one right after, at 0x90080.
  const PackedExecutableObjects packed =
      pack_executable_objects_for_tile(occupied, 2, 0x58000, objects, {}, pool);
  // Only 0x4c018..0x4ffc0, 0x7c000..0x7ffc0 and the pool are free; best fit.
  EXPECT_EQ(packed.placements.at(0x100), 0x90000u);
  EXPECT_EQ(packed.placements.at(0x200), 0x90080u);
  EXPECT_THAT(packed.placed, ElementsAre(AddressRange{0x90000, 0x900c0}));
  // The placed 0x90000..0x900c0 is reserved as the whole element 0x90000..0x94000.
  EXPECT_THAT(packed.used_elements, ElementsAre(AddressRange{0x90000, 0x94000}));
}

}  // namespace
}  // namespace ipu_runtime
