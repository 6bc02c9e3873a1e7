// The package reader's fuzzing seeds are small valid packages made from the
// applications below. Run with MARWEN_WRITE_FUZZ_SEEDS set to (re)write them
// into the source tree; otherwise the committed files must read back as
// these applications.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <utility>

#include "ipu_package/application.hpp"
#include "package_file_support.hpp"
#include "test_support.hpp"

namespace ipu_package {
namespace {

Application minimal_application() {
  Application app;
  app.compiler = "seed";
  // add_blob returns the index of the stored blob, and the segment below refers to the blob by
  // that index.
  std::uint64_t blob = app.add_blob(test_support::bytes_of({0x11, 0x22, 0x33, 0x44}));
  // The segment claims 8 bytes of memory but only 4 bytes from the blob, so this seed covers a
  // memory_size larger than its file_size.
  app.tiles.push_back(
      TileImage{.segments = {Segment{
                    .blob_index = blob, .address = 0x4c010, .memory_size = 8, .file_size = 4, .flags = 7}},
                .physical_tile = 0,
                .first_loader_word = 0x4c010});
  return app;
}

Application blobs_application() {
  Application app = test_support::valid_application();
  // A 4096-byte zero blob, an empty blob and 96 varied bytes give the reader blobs of different
  // sizes; the cast keeps i * 37 + 11 modulo 256.
  app.add_blob(std::vector<std::uint8_t>(4096, 0));
  app.add_blob({});
  std::vector<std::uint8_t> mixed;
  for (int i = 0; i < 96; ++i) mixed.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  app.add_blob(mixed);
  return app;
}

Application calls_application() {
  Application app = test_support::valid_application();
  // This copies the fixture's first call, so the fixture must have at least one. Clearing the
  // batch ends and setting 3 invocations makes the copy differ from the original in its stored
  // fields.
  HostCall initialize = app.host_exchange.calls[0];
  initialize.name = "initialize";
  initialize.input_batch_ends = {};
  initialize.output_batch_ends = {};
  initialize.invocations = 3;
  app.host_exchange.calls.push_back(initialize);
  app.host_exchange.command_offset = 8;
  app.host_exchange.final_mark = 2;
  app.entry_points.push_back(EntryPoint{"initialize", 1, 4});
  app.config_writes.push_back(ConfigWrite{0x104, 1});
  return app;
}

std::vector<std::pair<std::string, Application>> seeds() {
  return {{"minimal.pkg", minimal_application()},
          {"fixture.pkg", test_support::valid_application()},
          {"blobs.pkg", blobs_application()},
          {"calls.pkg", calls_application()}};
}

TEST(FuzzSeeds, CommittedSeedsAreValidPackages) {
  const std::filesystem::path dir = MARWEN_PACKAGE_SEED_DIR;
  bool rewrite = std::getenv("MARWEN_WRITE_FUZZ_SEEDS") != nullptr;
  for (const auto& [name, app] : seeds()) {
    SCOPED_TRACE(name);
    // The seed is rewritten before it is read, so the same run checks the freshly written files.
    if (rewrite) app.write(dir / name);
    auto bytes = test_support::file_bytes(dir / name);
    ASSERT_FALSE(bytes.empty()) << "missing seed; run with MARWEN_WRITE_FUZZ_SEEDS=1";
    // Seeds are kept below 4096 bytes.
    EXPECT_LT(bytes.size(), 4096u);
    EXPECT_EQ(Application::decode(bytes), app);
  }
}

}  // namespace
}  // namespace ipu_package
