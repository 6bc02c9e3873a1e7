// A small schedule packaged end to end with the stand-in device objects:
// four tiles, an exchange, one repeated region, host inputs, weights and
// outputs. The application validates, survives a package file round trip,
// and every used tile's image starts with the stub and carries its static
// runtime constants in the support image's set-immediate sites.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <unistd.h>

#include "graph_fixture.hpp"
#include "ipu_common/log.hpp"
#include "ipu_elf/object_reader.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/packaging.hpp"
#include "small_graph_fixture.hpp"
#include "stand_in_sdk/stand_in_objects.hpp"

namespace ipu_runtime {
namespace {

using packager_test::binding;
using packager_test::device_objects;
using packager_test::small_graph;
using packager_test::command;
using packager_test::GraphBuilder;
using packager_test::physical_of;
using packager_test::slice;
using packager_test::transfer;

// The packaged application holds an image for every C600 tile, used or not.
constexpr std::uint16_t kTiles = ipu_exchange::kC600TileCount;

// Offsets of the static runtime's symbols from veltra_static_start (they all
// lie in its section).
std::map<std::string, std::uint32_t> patch_site_offsets() {
  const std::vector<std::uint8_t> object = stand_in_sdk::static_runtime_object();
  const ipu_elf::ObjectReader reader(object);
  std::map<std::string, std::uint64_t> values;
  for (const ipu_elf::Symbol& symbol : reader.symbols())
    if (symbol.name && symbol.in_section()) values[*symbol.name] = symbol.value;
  std::map<std::string, std::uint32_t> offsets;
  // Each patch site's offset is its symbol value minus veltra_static_start's. at() throws if
  // either symbol is absent.
  for (std::string_view site : stand_in_sdk::kStaticRuntimePatchSites)
    offsets[std::string(site)] =
        static_cast<std::uint32_t>(values.at(std::string(site)) - values.at("veltra_static_start"));
  return offsets;
}

std::uint32_t word(const std::vector<std::uint8_t>& flat, std::uint32_t base, std::uint32_t address) {
  std::uint32_t value = 0;
  // The address is turned into an offset into the flat image by subtracting the image's base
  // address.
  std::memcpy(&value, flat.data() + (address - base), 4);
  return value;
}

const ipu_package::TileImage& image_of(const ipu_package::Application& application, std::uint32_t physical) {
  // This is a linear search by physical id; it throws when no image has that id.
  for (const ipu_package::TileImage& image : application.tiles)
    if (image.physical_tile == physical) return image;
  throw std::runtime_error("no tile image");
}

class PackagedApplication : public ::testing::Test {
 protected:
  // The graph is packaged once for the whole suite, and the tests only read the result. The heap
  // object lives until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    const auto objects = device_objects();
    const std::vector<StaticTemplateRegion> regions = packager_test::small_graph_regions();
    packaged_ = new PackagedGraph(package_graph_impl_owned_with_final_graph(small_graph(), objects, {},
                                                                            std::nullopt, false, regions, 2));
  }
  static void TearDownTestSuite() {
    delete packaged_;
    packaged_ = nullptr;
  }
  static const ipu_package::Application& application() { return packaged_->application; }

 private:
  // This is shared by every test in the suite; it is null outside the suite's lifetime.
  static inline PackagedGraph* packaged_ = nullptr;
};

TEST_F(PackagedApplication, ValidatesAndRoundTripsThroughAPackageFile) {
  EXPECT_NO_THROW(application().validate());
  ASSERT_EQ(application().tiles.size(), kTiles);
  EXPECT_TRUE(std::is_sorted(application().tiles.begin(), application().tiles.end(),
                             [](const auto& a, const auto& b) { return a.physical_tile < b.physical_tile; }));
  // The process id keeps concurrent test runs from writing the same file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("packaged-application-" + std::to_string(::getpid()) + ".pkg");
  application().write(path);
  const ipu_package::Application read = ipu_package::Application::read(path);
  // The file is removed before the comparisons, so no failed expectation leaves it behind.
  std::filesystem::remove(path);
  EXPECT_EQ(read.tiles, application().tiles);
  EXPECT_EQ(read.outputs, application().outputs);
  EXPECT_EQ(read.build_digest(), application().build_digest());
}

TEST_F(PackagedApplication, BindingsEntryPointAndCompletion) {
  const ipu_package::Application& app = application();
  ASSERT_EQ(app.inputs.size(), 1u);
  EXPECT_EQ(app.inputs[0].name, "input");
  ASSERT_EQ(app.weights.size(), 1u);
  ASSERT_EQ(app.outputs.size(), 2u);
  EXPECT_EQ(app.outputs[0].name, "output");
  // The completion binding follows the graph's own output.
  const ipu_package::Binding& completion = app.outputs[1];
  EXPECT_EQ(completion.name, "runtime-completion");
  EXPECT_EQ(completion.element_type, "u32");
  EXPECT_EQ(completion.shape, std::vector<std::uint32_t>{1});
  ASSERT_EQ(completion.slices.size(), 1u);
  // No diagnostic outputs: the first tile program's tile completes.
  const ipu_package::TileImage& first = image_of(app, physical_of(0));
  // The completion slice is 4 bytes at host offset 0, placed at the tile's third loader word on
  // the tile of logical 0.
  EXPECT_EQ(completion.slices[0], (ipu_package::HostSlice{0, 4, physical_of(0), first.third_loader_word}));
  ASSERT_EQ(app.entry_points.size(), 1u);
  EXPECT_EQ(app.entry_points[0], (ipu_package::EntryPoint{"graph", 0, 1}));
  EXPECT_TRUE(app.config_writes.empty());
}

TEST_F(PackagedApplication, TileImagesCarryTheStubAndThePatchedConstants) {
  const std::map<std::string, std::uint32_t> offsets = patch_site_offsets();
  for (std::uint16_t logical : {0, 1, 2, 3}) {
    SCOPED_TRACE(logical);
    const std::uint32_t physical = physical_of(logical);
    const ipu_package::TileImage& image = image_of(application(), physical);
    // The first segment starts at this same address, and the flat image read below begins there.
    EXPECT_EQ(image.first_loader_word, 0x4c010u);
    EXPECT_EQ(image.second_loader_word, 0u);
    const std::uint32_t completion = image.third_loader_word;
    ASSERT_GE(image.segments.size(), 3u);
    EXPECT_EQ(image.segments[0].address, 0x4c010u);
    EXPECT_EQ(image.segments[0].flags, 5u);
    for (const ipu_package::Segment& segment : image.segments) {
      // No segment reserves more memory than it stores.
      EXPECT_EQ(segment.memory_size, segment.file_size);
      EXPECT_TRUE(segment.flags == 1 || segment.flags == 3 || segment.flags == 5 || segment.flags == 7);
    }
    // The first code segment after the support image's runs is the program.
    const std::uint64_t support_blob = image.segments[1].blob_index;
    std::uint32_t program = 0;
    for (const ipu_package::Segment& segment : image.segments) {
      if (segment.flags == 5 && segment.blob_index != support_blob && segment.address != 0x4c010) {
        program = segment.address;
        break;
      }
    }
    // The flat image starts at the stub address, which is why base is 0x4c010.
    const std::vector<std::uint8_t> flat = application().tile_image(physical);
    const std::uint32_t base = 0x4c010;
    const std::uint32_t stub = word(flat, base, 0x4c010);
    EXPECT_EQ(stub >> 20, 0x190u);
    EXPECT_EQ(word(flat, base, 0x4c014), 0x43000000u);
    // The low 20 bits of the stub word are taken as the entry address. Each site's patched
    // immediate is read at that entry plus the site's offset.
    const std::uint32_t entry = stub & 0xfffff;
    const auto immediate = [&](const char* site) {
      return word(flat, base, entry + offsets.at(site)) & 0xfffff;
    };
    // Each patched constant is compared with a value derived from this tile. For example, logical
    // tile 2 expects a worker sync context base of 2 * 8 = 16.
    EXPECT_EQ(immediate("veltra_static_program_address"), program);
    EXPECT_EQ(immediate("veltra_static_completion_address"), completion);
    EXPECT_EQ(immediate("veltra_static_worker_base"), completion + 0xe0);
    EXPECT_EQ(immediate("veltra_static_worker_sync_context_base"), logical * 8u);
    EXPECT_EQ(immediate("veltra_static_prng_seed_base"), physical * 8 + 8);
    // The completion address must be 8-byte aligned.
    EXPECT_EQ(completion % 8, 0u);
  }
}

TEST_F(PackagedApplication, TemplateTablesAndInitialBuffersBecomeSegments) {
  // Collects the segment flags of one logical tile's image, in segment order.
  const auto flags_of = [&](std::uint16_t logical) {
    std::vector<std::uint32_t> flags;
    for (const ipu_package::Segment& segment : image_of(application(), physical_of(logical)).segments)
      flags.push_back(segment.flags);
    return flags;
  };
  // Logical tile 2's image must contain both a flags-1 segment and a flags-3 segment.
  const std::vector<std::uint32_t> repeated = flags_of(2);
  EXPECT_NE(std::find(repeated.begin(), repeated.end(), 1u), repeated.end());
  EXPECT_NE(std::find(repeated.begin(), repeated.end(), 3u), repeated.end());
  // Code, then plan regions, then template data, then initial buffers.
  const auto rank = [](std::uint32_t flags) { return flags == 5 ? 0 : flags == 7 ? 1 : flags == 1 ? 2 : 3; };
  EXPECT_TRUE(std::is_sorted(repeated.begin(), repeated.end(),
                             [&](std::uint32_t a, std::uint32_t b) { return rank(a) < rank(b); }));
  const std::vector<std::uint32_t> plain = flags_of(1);
  // Logical tile 1's image has no flags-3 segment.
  EXPECT_EQ(std::find(plain.begin(), plain.end(), 3u), plain.end());
  // Host plans of every tile (flags 7) exist: every tile runs host phases.
  EXPECT_NE(std::find(plain.begin(), plain.end(), 7u), plain.end());
}

// Diagnostic outputs come first, then the graph output, then the completion binding. The
// completion binding goes on the tile of the first diagnostic slice, here logical tile 3.
TEST(PackagedDiagnostics, TheFirstDiagnosticSliceChoosesTheCompletionTile) {
  const auto objects = device_objects();
  ExecutableGraph graph = small_graph();
  graph.diagnostic_outputs = {binding("diagnostic", {slice(3, 0x90100, 0x100)})};
  const PackagedGraph packaged =
      package_graph_impl_owned_with_final_graph(std::move(graph), objects, {}, std::nullopt, false, {}, 1);
  const std::vector<ipu_package::Binding>& outputs = packaged.application.outputs;
  ASSERT_EQ(outputs.size(), 3u);
  EXPECT_EQ(outputs[0].name, "diagnostic");
  EXPECT_EQ(outputs[1].name, "output");
  const ipu_package::TileImage& third = image_of(packaged.application, physical_of(3));
  EXPECT_EQ(outputs[2].slices.at(0), (ipu_package::HostSlice{0, 4, physical_of(3), third.third_loader_word}));

  ExecutableGraph outside = small_graph();
  // The slice names physical tile 0xfff0, which is not in the schedule, so packaging must throw a
  // RuntimeError. A normal return records a failure. Any other exception type escapes and fails
  // the test.
  outside.diagnostic_outputs = {binding("diagnostic", {{0, 4, 0xfff0, 0x90100}})};
  try {
    package_graph_impl_owned_with_final_graph(std::move(outside), objects, {}, std::nullopt, false, {}, 1);
    ADD_FAILURE() << "packaged";
  } catch (const RuntimeError& error) {
    EXPECT_STREQ(error.what(), "diagnostic completion tile is outside the schedule");
  }
}

}  // namespace
}  // namespace ipu_runtime
