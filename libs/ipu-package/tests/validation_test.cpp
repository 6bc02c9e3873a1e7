/*
 * These tests check Application::validate one rule at a time. Each case copies the fixture from
 * valid_application, applies one change and compares the resulting Invalid message, or "no error",
 * with the expected text. Later cases probe exact edges: a range ending exactly at a window or
 * page end, and sums that wrap past 2^64 or 2^32. BatchEnds calls validate_host_batch_ends
 * directly with an arbitrary call name. RulesRunInOrder fixes the order in which validate checks
 * its rules, since only the first broken rule is reported.
 */
#include <gtest/gtest.h>

#include <functional>

#include "ipu_package/application.hpp"
#include "test_support.hpp"

namespace ipu_package {
namespace {

using test_support::invalid_message;
using test_support::valid_application;

// kMax64 is 2^64 - 1. Adding even a small length to it wraps, and the wrapped result must still be
// rejected.
constexpr std::uint64_t kMax64 = ~std::uint64_t{0};

struct Case {
  const char* what;
  std::function<void(Application&)> change;
  std::string message;  // "no error" when the change keeps the application valid
};

// Each case starts from a fresh fixture, so changes never pile up. c.what labels a failing case.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Application app = valid_application();
    c.change(app);
    EXPECT_EQ(invalid_message([&] { app.validate(); }), c.message) << c.what;
  }
}

TEST(Validation, FixtureIsValid) { EXPECT_NO_THROW(valid_application().validate()); }

// Address 6 fails and 12 passes, so aligned means a multiple of 4 here. Equal addresses fail even
// when they carry different values.
TEST(Validation, ConfigurationWrites) {
  const std::string bad = "unaligned or duplicate device configuration write";
  expect_cases({
      {"unaligned",
       [](Application& a) {
         a.config_writes = {{6, 0}};
       },
       bad},
      {"duplicate",
       [](Application& a) {
         a.config_writes = {{8, 0}, {8, 1}};
       },
       bad},
      {"distinct",
       [](Application& a) {
         a.config_writes = {{8, 0}, {12, 1}};
       },
       "no error"},
  });
}

TEST(Validation, TileImagesAndSegments) {
  auto segment0 = [](Application& a) -> Segment& { return a.tiles[0].segments[0]; };
  // The window runs from 0x4c000 to 0xe8000, so memory_size 0x9c000 at 0x4c000 fits exactly and
  // 0x9c001 does not. Blob 0 is 64 bytes: offset 1 + 0x40 reaches 65, which is too far. kMax64 -
  // 0x3f + 0x40 wraps to 0, and kMax64 + 1 wraps to 0 too, but both are rejected. Offset 64 with
  // file size 0 ends exactly at the blob end and passes. 0xffffff00 + 0x200 passes 2^32 and gets
  // its own overflow message.
  expect_cases({
      {"duplicate tile", [](Application& a) { a.tiles[1].physical_tile = 5; }, "duplicate physical tile 5"},
      {"whole window",
       [&](Application& a) {
         a.tiles[0].segments = {
             Segment{.blob_index = 0, .address = 0x4c000, .memory_size = 0x9c000, .file_size = 0x40}};
       },
       "no error"},
      {"past the window",
       [&](Application& a) {
         a.tiles[0].segments = {Segment{.blob_index = 0, .address = 0x4c000, .memory_size = 0x9c001}};
       },
       "invalid segment on tile 5"},
      {"address overflow",
       [&](Application& a) { segment0(a).address = 0xffffff00, segment0(a).memory_size = 0x200; },
       "segment address overflow"},
      {"below the window", [&](Application& a) { segment0(a).address = 0x4bff0; },
       "invalid segment on tile 5"},
      {"file above memory size", [&](Application& a) { segment0(a).file_size = 0x41; },
       "invalid segment on tile 5"},
      {"missing blob", [&](Application& a) { segment0(a).blob_index = 2; }, "invalid segment on tile 5"},
      {"past the blob", [&](Application& a) { segment0(a).blob_offset = 1; }, "invalid segment on tile 5"},
      {"blob offset + file size is 2^64", [&](Application& a) { segment0(a).blob_offset = kMax64 - 0x3f; },
       "invalid segment on tile 5"},
      {"blob offset at the 2^64 edge",
       [&](Application& a) { segment0(a).blob_offset = kMax64, segment0(a).file_size = 1; },
       "invalid segment on tile 5"},
      {"empty file at the blob end",
       [&](Application& a) { segment0(a).blob_offset = 64, segment0(a).file_size = 0; }, "no error"},
  });
}

TEST(Validation, Overlaps) {
  // Ranges are half-open [start, end), with memory_size end - start. They are captured by value
  // because expect_cases runs the returned lambda later.
  auto segments = [](std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges) {
    return [ranges](Application& a) {
      a.tiles[0].segments.clear();
      for (auto [start, end] : ranges) {
        a.tiles[0].segments.push_back(Segment{.blob_index = 0, .address = start, .memory_size = end - start});
      }
    };
  };
  // Touching ranges pass. The overlap message lists the pair in ascending start order whatever the
  // input order, and on equal starts the shorter range comes first. This shows the check sorts
  // before comparing neighbours. A zero-size segment inside another is not an overlap.
  expect_cases({
      {"touching", segments({{0x4c100, 0x4c200}, {0x4c000, 0x4c100}}), "no error"},
      {"overlapping", segments({{0x4c000, 0x4c100}, {0x4c0f0, 0x4c200}}),
       "overlapping segments on tile 5: 0x4c000..0x4c100 and 0x4c0f0..0x4c200"},
      {"unsorted overlap", segments({{0x50000, 0x50010}, {0x4c0f0, 0x4c200}, {0x4c000, 0x4c100}}),
       "overlapping segments on tile 5: 0x4c000..0x4c100 and 0x4c0f0..0x4c200"},
      {"same start", segments({{0x4c000, 0x4c200}, {0x4c000, 0x4c100}}),
       "overlapping segments on tile 5: 0x4c000..0x4c100 and 0x4c000..0x4c200"},
      {"empty inside another", segments({{0x4c000, 0x4c100}, {0x4c010, 0x4c010}}), "no error"},
  });
}

TEST(Validation, Bindings) {
  // Names must be unique across inputs, outputs and weights together. An empty name prints with a
  // trailing space. Slice lengths must stay below 2^32. Tile 6 has no image, since the fixture has
  // only tiles 5 and 9. A 32-byte slice at 0xe8000 - 31 ends one byte past the window, while one
  // at 0xe8000 - 32 ends exactly at it. host_offset is never limited.
  expect_cases({
      {"same name in inputs and weights", [](Application& a) { a.weights[0].name = "image"; },
       "empty or duplicate binding image"},
      {"same name in one list", [](Application& a) { a.outputs.push_back(a.outputs[0]); },
       "empty or duplicate binding pooled"},
      {"empty name", [](Application& a) { a.outputs[0].name.clear(); }, "empty or duplicate binding "},
      {"slice of 2^32 bytes", [](Application& a) { a.inputs[0].slices[0].length = std::uint64_t{1} << 32; },
       "binding image slice is too large"},
      {"slice length at the 2^64 edge", [](Application& a) { a.inputs[0].slices[0].length = kMax64; },
       "binding image slice is too large"},
      {"address overflow",
       [](Application& a) {
         // 0xffffff00 + 0x100 is exactly 2^32. This is reported as an address overflow, not as a
         // window error.
         a.inputs[0].slices[0].tile_address = 0xffffff00;
         a.inputs[0].slices[0].length = 0x100;
       },
       "binding address overflow"},
      {"tile without image", [](Application& a) { a.inputs[0].slices[0].physical_tile = 6; },
       "binding image references invalid tile memory"},
      {"below the window", [](Application& a) { a.inputs[0].slices[0].tile_address = 0x4bfff; },
       "binding image references invalid tile memory"},
      {"past the window", [](Application& a) { a.inputs[0].slices[0].tile_address = 0xe8000 - 31; },
       "binding image references invalid tile memory"},
      {"ending at the window end", [](Application& a) { a.inputs[0].slices[0].tile_address = 0xe8000 - 32; },
       "no error"},
      {"any host offset", [](Application& a) { a.inputs[0].slices[0].host_offset = kMax64; }, "no error"},
  });
}

TEST(Validation, HostPagesAndStartupSlot) {
  // Page ids must be unique, and every attached id must name a page. With a 16-byte page, a
  // command word at offset 12 ends at 16 and passes, while one at 13 does not. kMax64 - 1 wraps
  // when the word is added and is still rejected.
  expect_cases({
      {"shared page id", [](Application& a) { a.host_exchange.pages[1].page_id = 0; },
       "invalid host page table"},
      {"attached id without page", [](Application& a) { a.host_exchange.attached_page_ids = {2}; },
       "invalid host page table"},
      {"no calls: startup slot unchecked",
       [](Application& a) {
         // With no calls, the command page and offset go unchecked, so page 77 passes here but not
         // in the next case.
         a.host_exchange.calls.clear();
         a.host_exchange.command_page = 77;
       },
       "no error"},
      {"missing command page", [](Application& a) { a.host_exchange.command_page = 77; },
       "invalid host startup protocol"},
      {"last word of the page",
       [](Application& a) { a.host_exchange.pages[0].size = 16, a.host_exchange.command_offset = 12; },
       "no error"},
      {"past the page",
       [](Application& a) { a.host_exchange.pages[0].size = 16, a.host_exchange.command_offset = 13; },
       "invalid host startup protocol"},
      {"offset at the 2^64 edge", [](Application& a) { a.host_exchange.command_offset = kMax64 - 1; },
       "invalid host startup protocol"},
  });
}

TEST(Validation, HostCalls) {
  auto call = [](Application& a) -> HostCall& { return a.host_exchange.calls[0]; };
  // Batch ends must strictly increase and stay above 0, and an empty list means unbatched. Input
  // transfer 1 has length 16 into the 8192-byte page 1, so offset 8192 - 16 ends exactly at the
  // page end and 8192 - 15 passes it. kMax64 - 7 + 16 wraps to 8 and is still rejected.
  expect_cases({
      {"no invocations", [&](Application& a) { call(a).invocations = 0; },
       "host call graph has no invocations"},
      {"input batch",
       [&](Application& a) {
         call(a).input_batch_ends = {2, 2};
       },
       "host call graph has invalid input batch boundary 2"},
      {"output batch", [&](Application& a) { call(a).output_batch_ends = {0}; },
       "host call graph has invalid output batch boundary 0"},
      {"unbatched", [&](Application& a) { call(a).input_batch_ends.clear(); }, "no error"},
      {"missing page", [&](Application& a) { call(a).output_transfers[0].page_id = 4; },
       "host call graph references missing page"},
      {"past the page", [&](Application& a) { call(a).input_transfers[1].page_offset = 8192 - 15; },
       "host call graph exceeds page bounds"},
      {"ending at the page end", [&](Application& a) { call(a).input_transfers[1].page_offset = 8192 - 16; },
       "no error"},
      {"offset at the 2^64 edge",
       [&](Application& a) { call(a).output_transfers[0].page_offset = kMax64 - 7; },
       "host call graph exceeds page bounds"},
      {"inputs checked before outputs",
       [&](Application& a) {
         // Both lists are broken here, but only the input error, a length of 1 MiB into an
         // 8192-byte page, is reported. So all input transfers are checked before any output
         // transfer.
         call(a).output_transfers[0].page_id = 4;
         call(a).input_transfers[0].length = 1u << 20;
       },
       "host call graph exceeds page bounds"},
  });
}

TEST(Validation, BatchEnds) {
  struct BatchCase {
    std::vector<std::uint32_t> ends;
    std::uint64_t count;
    std::string message;
  };
  // Ends must strictly increase, each between 1 and count, and the last must equal count. An empty
  // list passes for any count. {3, 1} reports 1, the first value that does not increase. {1, 2}
  // with count 3 stops short. With count 0, any end is out of range.
  const BatchCase cases[] = {
      {{}, 5, "no error"},
      {{3}, 3, "no error"},
      {{1, 2, 3}, 3, "no error"},
      {{2, 2}, 3, "host call c has invalid input batch boundary 2"},
      {{0}, 3, "host call c has invalid input batch boundary 0"},
      {{4}, 3, "host call c has invalid input batch boundary 4"},
      {{3, 1}, 3, "host call c has invalid input batch boundary 1"},
      {{1, 2}, 3, "host call c input batches cover 2 of 3 slices"},
      {{1}, 0, "host call c has invalid input batch boundary 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invalid_message([&] { validate_host_batch_ends("c", "input", c.ends, c.count); }), c.message);
  }
}

// Each step breaks a rule checked earlier than the last one. The expected message therefore moves
// forward through validate's order: no tiles first, then configuration writes, segments, bindings,
// and finally the host page table.
TEST(Validation, RulesRunInOrder) {
  // Every rule broken at once: the earliest one is reported.
  Application app = valid_application();
  app.host_exchange.pages[1].page_id = 0;
  EXPECT_EQ(invalid_message([&] { app.validate(); }), "invalid host page table");
  app.weights[0].name = "image";
  EXPECT_EQ(invalid_message([&] { app.validate(); }), "empty or duplicate binding image");
  app.tiles[0].segments[0].file_size = 0x100;
  EXPECT_EQ(invalid_message([&] { app.validate(); }), "invalid segment on tile 5");
  // The fixture already writes 0x100, so this adds a duplicate.
  app.config_writes.push_back({0x100, 1});
  EXPECT_EQ(invalid_message([&] { app.validate(); }), "unaligned or duplicate device configuration write");
  app.tiles.clear();
  EXPECT_EQ(invalid_message([&] { app.validate(); }), "application has no tiles");
}

}  // namespace
}  // namespace ipu_package
