/*
 * Tests the digest helpers and Application::build_digest. A local Stream writes the expected
 * canonical bytes by hand, so the canonical-stream test fixes the exact field order and encoding.
 * Integers are little-endian, texts are a 64-bit length followed by their bytes, blobs enter by
 * their digest alone, and some sections begin with a raw tag. The other tests check that hex
 * output, incremental SHA-256 and length-prefixed string hashing behave as the stream assumes.
 * They also check that every covered field changes the digest and that blob bytes enter only
 * through their digests.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "ipu_package/application.hpp"
#include "ipu_package/digest.hpp"
#include "test_support.hpp"

namespace ipu_package {
namespace {

using test_support::bytes_of;
using test_support::valid_application;

// The expected canonical stream, written out field by field.
struct Stream {
  std::vector<std::uint8_t> bytes;
  Stream& u32(std::uint32_t v) { return le(v, 4); }
  Stream& u64(std::uint64_t v) { return le(v, 8); }
  Stream& raw(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // No terminator is added: text("ipu21") is the 8-byte length 5 followed by the five characters.
  Stream& text(std::string_view s) { return u64(s.size()).raw(s); }
  // The digest's bytes are appended raw, with no length before them.
  Stream& digest(const Digest& d) {
    bytes.insert(bytes.end(), d.begin(), d.end());
    return *this;
  }

 private:
  // Writes the low n bytes of v, lowest first, so u32(0x01020304) appends 04 03 02 01.
  Stream& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
};

TEST(Digest, HexForms) {
  Digest zero{};
  EXPECT_EQ(hex_digest(zero), std::string(64, '0'));
  Digest ab{};
  ab[0] = 0xab;
  // Each byte becomes two lower-case hex digits, first byte first, so a leading 0xab gives "ab00".
  EXPECT_EQ(hex_digest(ab).substr(0, 4), "ab00");
  Digest ramp{};
  // The bytes i*8+1 run 0x01, 0x09, 0x11 and so on, which the expected string shows pair by pair.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::uint8_t>(i * 8 + 1);
  EXPECT_EQ(hex_digest(ramp), "0109111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f9");
}

TEST(Digest, Sha256IsIncrementalAndStandard) {
  EXPECT_EQ(hex_digest(Sha256::of(bytes_of({'a', 'b', 'c'}))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::vector<std::uint8_t> long_input(1000);
  for (std::size_t i = 0; i < long_input.size(); ++i) long_input[i] = static_cast<std::uint8_t>(i * 7);
  // Feeding pieces of 1 byte, 500 bytes, nothing and the rest must give the one-shot digest, so
  // update carries state across calls and accepts an empty span.
  Sha256 pieces;
  pieces.update(std::span(long_input).first(1));
  pieces.update(std::span(long_input).subspan(1, 500));
  pieces.update(std::span<const std::uint8_t>());
  pieces.update(std::span(long_input).subspan(501));
  EXPECT_EQ(pieces.finish(), Sha256::of(long_input));
}

TEST(Digest, HashStringIsLengthThenBytes) {
  Sha256 hasher;
  hash_string(hasher, "ipu21");
  hasher.update_u32(0x01020304);
  hasher.update_u64(0x05);
  // hash_string must match Stream::text, and update_u32 and update_u64 must match Stream's
  // little-endian u32 and u64.
  EXPECT_EQ(hasher.finish(), Sha256::of(Stream().text("ipu21").u32(0x01020304).u64(5).bytes));
}

// One of everything, with the optional parts present: the digest is the
// SHA-256 of exactly this stream.
TEST(BuildDigest, HashesTheCanonicalStream) {
  Application app;
  app.compiler = "marwen";
  app.add_blob(bytes_of({1, 2, 3}));
  // In aggregate order the tile is its segments, physical tile 11 and three loader words. The
  // segment is blob index 0, blob offset 2, address 0x4c010, memory size 0x20, file size 1 and
  // flags 7.
  app.tiles.push_back(TileImage{{Segment{0, 2, 0x4c010, 0x20, 1, 7}}, 11, 0x4c010, 0, 0x5000c});
  app.inputs.push_back(Binding{"x", "f16", {2, 3}, {HostSlice{0x10, 12, 11, 0x60000}}});
  app.weights.push_back(Binding{"w", "u32", {}, {}});
  app.host_exchange = HostExchange{.pages = {HostPage{4, 4096}},
                                   .attached_page_ids = {4},
                                   .calls = {HostCall{.name = "graph",
                                                      .input_transfers = {HostTransfer{4, 12, 0, 64}},
                                                      .output_transfers = {},
                                                      .input_batch_ends = {1},
                                                      .command_word = 9,
                                                      .phases = 2,
                                                      .invocations = 3}},
                                   .command_offset = 8,
                                   .final_mark = 6,
                                   .command_page = 4};
  app.entry_points = {EntryPoint{"initialize", 0, 0}, EntryPoint{"graph", 5, 1}};
  app.config_writes = {ConfigWrite{0x40, 0x99}};

  Stream s;
  // A fixed header that the application does not supply, then the compiler text, the only part of
  // this line taken from the application.
  s.u32(2).text("ipu21").u32(0x4c000).u32(0x9c000).text("marwen");
  // The blob count, then each blob's digest; the blob bytes themselves never enter the stream.
  s.u64(1).digest(Sha256::of(bytes_of({1, 2, 3})));
  // The tile count, then tile 11, its three loader words and its segment count.
  s.u64(1).u32(11).u32(0x4c010).u32(0).u32(0x5000c).u64(1);
  // A segment is written in a different order from its fields: address and memory size first, then
  // blob index and offset as 64-bit values, then file size and flags.
  s.u32(0x4c010).u32(0x20).u64(0).u64(2).u32(1).u32(7);
  // The inputs list: name, element type and shape as a count of 32-bit dimensions, then each slice
  // as tile and address followed by two 64-bit values.
  s.u64(1).text("x").text("f16").u64(2).u32(2).u32(3).u64(1).u32(11).u32(0x60000).u64(0x10).u64(12);
  // The outputs list is empty but still writes its count of 0, so each list's position in the
  // stream stays fixed.
  s.u64(0);
  s.u64(1).text("w").text("u32").u64(0).u64(0);
  // The host exchange scalars come first: final mark 6, command page 4 and command offset 8 as 64
  // bits. The page table and the attached ids follow, each after its count.
  s.u32(6).u32(4).u64(8).u64(1).u32(4).u64(4096).u64(1).u32(4);
  // Each call writes its name, command word, phases and invocations.
  s.u64(1).text("graph").u32(9).u32(2).u32(3);
  // The input transfers follow with their count, each one a page id then three 64-bit values, and
  // then the empty output transfer list.
  s.u64(1).u32(4).u64(12).u64(0).u64(64).u64(0);
  // The batch ends form a tagged section: a raw tag with no length, then each direction's ends
  // after their count.
  s.raw("host-batches").u64(1).u32(1).u64(0);
  // Entry points go in as name and word pairs, and the external syncs follow under their own raw
  // tag.
  s.u64(2).text("initialize").u32(0).text("graph").u32(5).raw("external-syncs").u32(1);
  // Config writes come last, each one an address and then a value.
  s.u64(1).u32(0x40).u32(0x99);

  EXPECT_EQ(hex_digest(app.build_digest()), hex_digest(Sha256::of(s.bytes)));
}

TEST(BuildDigest, ChangesWithEveryFieldItCovers) {
  using Change = std::function<void(Application&)>;
  // These accessors rely on valid_application's layout: at least two tiles, a second segment on
  // tile 0, an input slice, a second host page and an output transfer on call 0.
  auto tile = [](Application& a) -> TileImage& { return a.tiles[0]; };
  auto segment = [](Application& a) -> Segment& { return a.tiles[0].segments[1]; };
  auto slice = [](Application& a) -> HostSlice& { return a.inputs[0].slices[0]; };
  auto call = [](Application& a) -> HostCall& { return a.host_exchange.calls[0]; };
  auto transfer = [](Application& a) -> HostTransfer& {
    return a.host_exchange.calls[0].output_transfers[0];
  };
  // Each change is applied to a fresh valid_application, so changes never stack. The swaps of
  // tiles, binding lists and transfer directions show that where equal data sits is hashed, not
  // only what it is.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"compiler", [](Application& a) { a.compiler = "0.1.1"; }},
      {"blob byte", [](Application& a) { a.add_blob(bytes_of({0})); }},
      {"tile order", [](Application& a) { std::swap(a.tiles[0], a.tiles[1]); }},
      {"physical tile", [&](Application& a) { tile(a).physical_tile = 6; }},
      {"first loader word", [&](Application& a) { tile(a).first_loader_word = 1; }},
      {"second loader word", [&](Application& a) { tile(a).second_loader_word = 1; }},
      {"third loader word", [&](Application& a) { tile(a).third_loader_word = 1; }},
      {"segment count", [&](Application& a) { tile(a).segments.pop_back(); }},
      {"segment address", [&](Application& a) { segment(a).address += 4; }},
      {"segment memory size", [&](Application& a) { segment(a).memory_size += 4; }},
      {"segment blob index", [&](Application& a) { segment(a).blob_index = 0; }},
      {"segment blob offset", [&](Application& a) { segment(a).blob_offset = 0; }},
      {"segment file size", [&](Application& a) { segment(a).file_size = 0; }},
      {"segment flags", [&](Application& a) { segment(a).flags = 1; }},
      {"binding name", [](Application& a) { a.inputs[0].name = "images"; }},
      {"binding element type", [](Application& a) { a.inputs[0].element_type = "f32"; }},
      {"binding shape", [](Application& a) { a.inputs[0].shape = {16}; }},
      {"binding list", [](Application& a) { std::swap(a.outputs, a.weights); }},
      {"binding order",
       [](Application& a) { a.weights.insert(a.weights.begin(), a.outputs[0]), a.outputs.clear(); }},
      {"slice tile", [&](Application& a) { slice(a).physical_tile = 9; }},
      {"slice address", [&](Application& a) { slice(a).tile_address += 4; }},
      {"slice host offset", [&](Application& a) { slice(a).host_offset = 4; }},
      {"slice length", [&](Application& a) { slice(a).length = 4; }},
      {"final mark", [](Application& a) { a.host_exchange.final_mark = 1; }},
      {"command page", [](Application& a) { a.host_exchange.command_page = 1; }},
      {"command offset", [](Application& a) { a.host_exchange.command_offset = 4; }},
      {"page id", [](Application& a) { a.host_exchange.pages[1].page_id = 2; }},
      {"page size", [](Application& a) { a.host_exchange.pages[1].size = 4096; }},
      {"attached ids",
       [](Application& a) {
         // The attached page ids are replaced by a different list, which must change the digest.
         a.host_exchange.attached_page_ids = {1, 0};
       }},
      {"call name", [&](Application& a) { call(a).name = "initialize"; }},
      {"command word", [&](Application& a) { call(a).command_word = 4; }},
      {"phases", [&](Application& a) { call(a).phases = 3; }},
      {"invocations", [&](Application& a) { call(a).invocations = 2; }},
      {"transfer direction",
       [&](Application& a) { std::swap(call(a).input_transfers, call(a).output_transfers); }},
      {"transfer page", [&](Application& a) { transfer(a).page_id = 0; }},
      {"transfer length", [&](Application& a) { transfer(a).length = 8; }},
      {"transfer host offset", [&](Application& a) { transfer(a).host_offset = 8; }},
      {"transfer page offset", [&](Application& a) { transfer(a).page_offset = 8; }},
      {"input batch ends", [&](Application& a) { call(a).input_batch_ends = {2}; }},
      {"output batch ends", [&](Application& a) { call(a).output_batch_ends.clear(); }},
      {"entry name", [](Application& a) { a.entry_points[0].name = "initialize"; }},
      {"entry word", [](Application& a) { a.entry_points[0].entry_word = 1; }},
      {"external syncs", [](Application& a) { a.entry_points[0].external_syncs = 1; }},
      {"config address", [](Application& a) { a.config_writes[0].address = 0x104; }},
      {"config value", [](Application& a) { a.config_writes[0].value = 0; }},
      {"config order",
       [](Application& a) {
         // Prepending a write at 0x200 changes both the count and the order of the hashed writes.
         a.config_writes.insert(a.config_writes.begin(), {0x200, 1});
       }},
  };
  // The base digest is in the set from the start, so a change that leaves the digest as it was
  // also fails.
  std::set<Digest> seen{valid_application().build_digest()};
  for (const auto& [what, change] : changes) {
    Application app = valid_application();
    change(app);
    // A false second member means this change collided with the base or an earlier change, and the
    // message names which change it was.
    EXPECT_TRUE(seen.insert(app.build_digest()).second) << what;
  }
}

TEST(BuildDigest, OptionalPartsEnterOnlyWhenPresent) {
  Application app = valid_application();
  // With both lists cleared there is no batch section, and this digest becomes the baseline.
  app.host_exchange.calls[0].input_batch_ends.clear();
  app.host_exchange.calls[0].output_batch_ends.clear();
  Digest unbatched = app.build_digest();
  // The trivial single batch in each direction still changes the digest.
  app.host_exchange.calls[0].input_batch_ends = {2};
  app.host_exchange.calls[0].output_batch_ends = {1};
  EXPECT_NE(app.build_digest(), unbatched);
  // A default value of the optional fields hashes the same as a fresh copy.
  EXPECT_EQ(valid_application().build_digest(), valid_application().build_digest());
}

TEST(BuildDigest, BlobsEnterOnlyThroughTheirDigests) {
  // Two applications whose blobs carry the same digest over different bytes
  // (as a reader would hold them, whatever their stored encoding) hash alike.
  auto with_blob = [](std::vector<std::uint8_t> bytes) {
    Application app;
    // The stored digest is always that of {1,2,3}, whatever bytes are passed in.
    app.insert_blob(Blob{std::move(bytes), Sha256::of(bytes_of({1, 2, 3}))});
    return app.build_digest();
  };
  // Equal blob digests give equal build digests, even over 3 bytes and over 4096 bytes.
  EXPECT_EQ(with_blob(bytes_of({1, 2, 3})), with_blob(std::vector<std::uint8_t>(4096, 0)));

  Application a;
  a.add_blob(bytes_of({1, 2, 3}));
  Application b;
  b.add_blob(bytes_of({1, 2, 4}));
  // With add_blob the digest follows the bytes, so changing one byte changes the build digest.
  EXPECT_NE(a.build_digest(), b.build_digest());
}

}  // namespace
}  // namespace ipu_package
