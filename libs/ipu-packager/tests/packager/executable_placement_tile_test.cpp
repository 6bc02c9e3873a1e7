/*
 * Checks per-tile executable placement. A fresh placement of two generated objects plus the
 * support image keeps clear of occupied storage, and a stored placement passed back in is reused
 * unchanged while it still fits. Stored placements that have become too small, are covered by
 * relocated tensors or overlap themselves are refused with messages naming the tile. A fresh
 * failure, including a link failure, is reported as one RuntimeError that starts with the tile's
 * size needs.
 */
#include "ipu_runtime/packager/executable_placement_tile.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipu_elf/parsed_object.hpp"
#include "packager_fixture.hpp"
#include "stand_in_sdk/stand_in_objects.hpp"

namespace ipu_runtime {
namespace {

using packager_test::error_text;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The stand-in runtime and two kernels, parsed once as the packager does.
struct Objects {
  std::vector<ipu_elf::ParsedObject> parsed;
  std::vector<const ipu_elf::ParsedObject*> pointers;

  Objects() {
    parsed.emplace_back(stand_in_sdk::static_runtime_object());
    const std::vector<std::string> kernels{"add_f16", "gelu_f16"};
    for (const auto& bytes : stand_in_sdk::kernel_objects(kernels)) parsed.emplace_back(bytes);
    // Pointers are taken only after every object is emplaced, so no later growth of parsed can
    // move what they point to; a copied or moved Objects would keep pointers into the old vector's
    // elements.
    for (const auto& object : parsed) pointers.push_back(&object);
  }
};

const std::vector<std::string> kRetained{
    "veltra_add_f16",         "veltra_gelu_f16",           "veltra_static_complete",
    "veltra_static_host_run", "veltra_static_repeat_call", "veltra_static_worker_barrier"};

struct TileCase {
  Objects objects;
  std::vector<std::uint32_t> sizes{0x800, 0x100};
  AddressRanges occupied{{0x60000, 0x61000}};
  // Declared after objects, so it is initialised after them and links the filled pointer list; its
  // occupied size is the support space a placement must find.
  ipu_elf::LinkedImage preliminary = ipu_elf::link(objects.pointers, {.regions = {{0x4c010, 0x80000}},
                                                                      .entry = "veltra_static_start",
                                                                      .retained = kRetained,
                                                                      .relocation_base = 0x4c000});

  // Fixes tile 5 but reads sizes and occupied at call time, so a test can edit them and ask again;
  // stored, when given, is the placement to reuse.
  TilePlacementRequest request(const ExecutablePlacement* stored = nullptr) const {
    return TilePlacementRequest{5,         sizes,        occupied, 0x5a010, objects.pointers,
                                kRetained, &preliminary, stored};
  }
};

TEST(TileExecutablePlacement, FreshPlacementAvoidsPlansAndTensorsThenIsReused) {
  TileCase c;
  const ExecutablePlacement placed = place_tile_executable(c.request());
  ASSERT_EQ(placed.generated.size(), 2u);
  AddressRanges all = placed.generated;
  all.insert(all.end(), placed.support_segments.begin(), placed.support_segments.end());
  std::uint32_t support = 0;
  for (const AddressRange& range : placed.support_segments) support += range.size();
  // The support segments together hold at least the preliminary image's occupied bytes.
  EXPECT_GE(support, linked_image_occupied_size(c.preliminary));
  for (const AddressRange& range : all) {
    // Code lies in whole free elements: not the plan element 0x58000..0x5c000,
    // not the tensor's element 0x60000..0x64000.
    EXPECT_FALSE(range.overlaps({0x58000, 0x5c000}));
    EXPECT_FALSE(range.overlaps({0x60000, 0x64000}));
    EXPECT_LT(range.end, 0x80000u);
  }
  // Passing the result back as the stored placement returns it unchanged.
  EXPECT_EQ(place_tile_executable(c.request(&placed)), placed);

  // Smaller requirements still fit the stored placement.
  c.sizes = {0x400, 0x100};
  EXPECT_EQ(place_tile_executable(c.request(&placed)), placed);
}

TEST(TileExecutablePlacement, StoredPlacementThatNoLongerFits) {
  TileCase c;
  const ExecutablePlacement placed = place_tile_executable(c.request());
  // Eight bytes more than the stored first object.
  c.sizes = {0x808, 0x100};
  EXPECT_THAT(
      error_text<RuntimeError>([&] { place_tile_executable(c.request(&placed)); }),
      StartsWith("pinned executable placement on tile 5 is too small: generated [2048, 256]/[2056, 256] "
                 "bytes, support "));

  c.sizes = {0x800, 0x100};
  // Marks the first stored interval occupied, as if a tensor had been relocated onto it.
  c.occupied = {placed.generated[0]};
  EXPECT_EQ(
      error_text<RuntimeError>([&] { place_tile_executable(c.request(&placed)); }),
      fmt::format("tensor relocation did not preserve pinned executable interval 0x{:x}..0x{:x} on tile 5",
                  placed.generated[0].start, placed.generated[0].end));

  ExecutablePlacement overlapping = placed;
  // The second interval now starts where the first does.
  overlapping.generated[1] = {overlapping.generated[0].start, overlapping.generated[0].start + 0x100};
  c.occupied = {};
  EXPECT_EQ(error_text<RuntimeError>([&] { place_tile_executable(c.request(&overlapping)); }),
            "pinned executable intervals overlap on tile 5");
}

TEST(TileExecutablePlacement, FreshFailureNamesTheTileAndItsSizes) {
  TileCase c;
  // The whole range the preliminary link used, 0x4c000..0x80000, is occupied, so nothing fits.
  c.occupied = {{0x4c000, 0x80000}};
  const std::string text = error_text<RuntimeError>([&] { place_tile_executable(c.request()); });
  EXPECT_THAT(text,
              StartsWith(fmt::format("tile 5 needs [2048, 256] bytes for generated code and host executable "
                                     "objects plus {} bytes of preliminary support image: no tile-memory gap",
                                     linked_image_occupied_size(c.preliminary))));

  // A link error reaches the caller in the same frame, with the linker's text.
  c.occupied = {};
  const std::vector<std::string> missing{"veltra_not_compiled"};
  TilePlacementRequest request = c.request();
  // By this path the linker's failure is wrapped in RuntimeError, unlike the direct support
  // placement, which lets ipu_elf::ElfError through.
  request.retained_symbols = missing;
  EXPECT_THAT(error_text<RuntimeError>([&] { place_tile_executable(request); }),
              ::testing::AllOf(StartsWith("tile 5 needs"), HasSubstr("link error")));
}

}  // namespace
}  // namespace ipu_runtime
