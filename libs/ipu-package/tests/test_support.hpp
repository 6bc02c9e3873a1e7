// Test helpers of the package tests: a small valid application to mutate and
// the message of the Invalid error a call throws.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipu_package/application.hpp"
#include "ipu_package/package_error.hpp"

namespace ipu_package::test_support {

// The message of the PackageError::Invalid that `f` throws, "no error" when
// it throws nothing; another kind fails the test.
template <typename F>
std::string invalid_message(F&& f) {
  try {
    f();
  } catch (const PackageError& e) {
    EXPECT_EQ(e.kind(), PackageError::Kind::Invalid) << e.debug();
    return e.message();
  }
  return "no error";
}

inline std::vector<std::uint8_t> bytes_of(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Two tiles (physical 5 and 9) over two blobs, one binding in each list, two
// pages with one host call that uses both directions and batches, one entry
// point and one configuration write. It passes validation.
inline Application valid_application() {
  Application app;
  std::uint64_t code = app.add_blob(std::vector<std::uint8_t>(64, 0xc3));
  std::uint64_t data = app.add_blob(bytes_of({1, 2, 3, 4, 5, 6, 7, 8}));
  app.tiles.push_back(TileImage{.segments = {Segment{.blob_index = code,
                                                     .blob_offset = 0,
                                                     .address = 0x4c010,
                                                     .memory_size = 0x40,
                                                     .file_size = 0x40,
                                                     .flags = 7},
                                             Segment{.blob_index = data,
                                                     .blob_offset = 4,
                                                     .address = 0x60000,
                                                     .memory_size = 0x10,
                                                     .file_size = 4,
                                                     .flags = 3}},
                                .physical_tile = 5,
                                .first_loader_word = 0x4c010,
                                .second_loader_word = 0,
                                .third_loader_word = 0x60000});
  app.tiles.push_back(TileImage{
      .segments = {Segment{
          .blob_index = code, .address = 0x4c010, .memory_size = 0x40, .file_size = 0x40, .flags = 7}},
      .physical_tile = 9,
      .first_loader_word = 0x4c010,
      .third_loader_word = 0x60004});
  app.inputs.push_back(Binding{"image", "f16", {2, 8}, {HostSlice{0, 32, 5, 0x70000}}});
  app.outputs.push_back(Binding{"pooled", "f16", {2, 4}, {HostSlice{0, 16, 9, 0x70000}}});
  app.weights.push_back(Binding{"w", "f8-f143-block-scaled", {16}, {HostSlice{0, 16, 9, 0x70100}}});
  app.host_exchange.pages = {HostPage{0, 4096}, HostPage{1, 8192}};
  app.host_exchange.attached_page_ids = {0, 1};
  app.host_exchange.command_page = 0;
  app.host_exchange.command_offset = 0;
  app.host_exchange.calls.push_back(
      HostCall{.name = "graph",
               .input_transfers = {HostTransfer{1, 16, 0, 4096}, HostTransfer{1, 16, 16, 4112}},
               .output_transfers = {HostTransfer{1, 16, 0, 0}},
               .input_batch_ends = {1, 2},
               .output_batch_ends = {1},
               .command_word = 3,
               .phases = 2,
               .invocations = 1});
  app.entry_points.push_back(EntryPoint{"graph", 0, 0});
  app.config_writes.push_back(ConfigWrite{0x100, 0xdead});
  return app;
}

}  // namespace ipu_package::test_support
