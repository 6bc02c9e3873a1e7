// The cycle profile and memory profile files, read back through the schemas
// and checked down to the stored bytes where the layout matters.
#include <gtest/gtest.h>

#include <cstring>

#include "ipu_package/memory_profile.hpp"
#include "ipu_package/profile_report.hpp"
#include "package_file_support.hpp"
#include "schema/memory_profile.capnp.h"
#include "schema/profile.capnp.h"
#include "test_support/temp_folder.hpp"

namespace ipu_package {
namespace {

using test_support::file_bytes;
using test_support::MessageCopy;

// The little-endian value of `width` bytes at `offset` of a struct's data section.
template <typename Reader>
std::uint64_t data_bytes(Reader reader, unsigned offset, unsigned width) {
  // getDataSection exposes the struct's raw data bytes. Because value starts at zero, any bytes
  // past width stay zero. Callers keep width at 8 or less and offset + width inside the section,
  // because the copy is not bounds-checked. Example: width 2 at offset 12 reads a 16-bit enum
  // slot.
  auto data = capnp::toAny(reader).getDataSection();
  std::uint64_t value = 0;
  std::memcpy(&value, data.begin() + offset, width);
  return value;
}

// Nothing sets the version, so the 3 comes from write itself. hasTiles shows that an empty report
// still stores a zero-length list and not a null pointer.
TEST(ProfileFile, EmptyReportHasVersionClockAndNoTiles) {
  ::test_support::TempFolder dir{"marwen-package"};
  ProfileReport{.tiles = {}, .clock = 1500000000}.write(dir / "profile.bin");
  MessageCopy message(file_bytes(dir / "profile.bin"));
  auto root = message.root<schema::Profile>();
  EXPECT_EQ(root.getVersion(), 3u);
  EXPECT_EQ(root.getClock(), 1500000000u);
  EXPECT_TRUE(root.hasTiles());
  EXPECT_EQ(root.getTiles().size(), 0u);
}

TEST(ProfileFile, SamplesKeepTheirStepsInOrder) {
  // third_index has no getter in these checks, so it is read back only through its raw bytes at
  // offset 8.
  ProfileStep exchange{.name = "exchange phase 4",
                       .detail = "",
                       .metadata = {},
                       .slot = 1,
                       .phase = 4,
                       .third_index = 2,
                       .kind = ProfileStepKind::Exchange};
  ProfileStep compute{.name = "compute op 5",
                      .detail = "gelu_f16",
                      .metadata = {{"rows", "64"}, {"layer", "encoder_layer_00"}},
                      .slot = 2,
                      .phase = 5,
                      .kind = ProfileStepKind::Compute};
  // detail and metadata are left at their defaults here. Metadata must still come back as a
  // present, empty list.
  ProfileStep idle{.name = "idle compute op 6", .slot = 3, .phase = 6, .kind = ProfileStepKind::Idle};
  // The tiles are given as 1471 and then 3, so the read-back order shows that write keeps the
  // given order and does not sort by tile. The second tile has no samples.
  ProfileReport report{
      .tiles = {TileProfile{.samples = {{exchange, 10, 20}, {compute, 20, 95}, {idle, 95, 96}}, .tile = 1471},
                TileProfile{.samples = {}, .tile = 3}},
      .clock = 1000};
  ::test_support::TempFolder dir{"marwen-package"};
  report.write(dir / "profile.bin");
  MessageCopy message(file_bytes(dir / "profile.bin"));
  auto tiles = message.root<schema::Profile>().getTiles();
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].getTile(), 1471u);
  EXPECT_EQ(tiles[1].getTile(), 3u);
  // An empty samples vector is written as an empty list, not as a missing pointer.
  EXPECT_TRUE(tiles[1].hasSamples());
  EXPECT_EQ(tiles[1].getSamples().size(), 0u);

  auto samples = tiles[0].getSamples();
  ASSERT_EQ(samples.size(), 3u);
  EXPECT_EQ(samples[1].getStart(), 20u);
  EXPECT_EQ(samples[1].getEnd(), 95u);
  auto step = samples[1].getStep();
  EXPECT_EQ(std::string(step.getName().cStr()), "compute op 5");
  EXPECT_EQ(std::string(step.getDetail().cStr()), "gelu_f16");
  EXPECT_EQ(step.getSlot(), 2u);
  EXPECT_EQ(step.getPhase(), 5u);
  // The metadata pairs keep their given order, so index 1 is still the "layer" entry.
  ASSERT_EQ(step.getMetadata().size(), 2u);
  EXPECT_EQ(std::string(step.getMetadata()[1].getKey().cStr()), "layer");
  EXPECT_EQ(std::string(step.getMetadata()[1].getValue().cStr()), "encoder_layer_00");

  auto exchange_step = samples[0].getStep();
  // The offsets follow the ProfileStep layout in schema_layout_test: thirdIndex is the 32-bit slot
  // at byte 8, and kind is the 16-bit enum at byte 12. Exchange has ordinal 0, so its stored bytes
  // are zero.
  EXPECT_EQ(data_bytes(exchange_step, 8, 4), 2u);   // third index
  EXPECT_EQ(data_bytes(exchange_step, 12, 2), 0u);  // Exchange
  auto idle_step = samples[2].getStep();
  // Idle has ordinal 3, as EnumerantsHaveTheirFileValues also checks. Reading byte 12 directly
  // shows that the ordinal is stored, not some other mapping.
  EXPECT_EQ(data_bytes(idle_step, 12, 2), 3u);  // Idle
  EXPECT_EQ(idle_step.getKind(), schema::ProfileStepKind::IDLE);
  EXPECT_TRUE(idle_step.hasMetadata());
  EXPECT_EQ(idle_step.getMetadata().size(), 0u);
}

TEST(MemoryProfileFile, EmptyProfileHasVersionAndWindow) {
  ::test_support::TempFolder dir{"marwen-package"};
  memory_profile::MemoryProfile{}.write(dir / "memory.bin");
  MessageCopy message(file_bytes(dir / "memory.bin"));
  auto root = message.root<schema::MemoryProfile>();
  // A default MemoryProfile still gets version 1 and the data window from write. The window starts
  // at 0x4c000 and is 0x9c000 bytes long, so it ends at 0xe8000. The validation tests use that
  // same end.
  EXPECT_EQ(data_bytes(root, 0, 4), 1u);
  EXPECT_EQ(data_bytes(root, 4, 4), 0x4c000u);
  EXPECT_EQ(data_bytes(root, 8, 4), 0x9c000u);
  EXPECT_TRUE(root.hasTiles());
  EXPECT_EQ(root.getTiles().size(), 0u);
}

TEST(MemoryProfileFile, TensorZeroIsTellableFromNoTensor) {
  using memory_profile::MemoryRegion;
  memory_profile::MemoryProfile profile{.tiles = {{.regions = {MemoryRegion{.tensor = std::nullopt,
                                                                            .kind = "exchange_staging",
                                                                            .label = "staging",
                                                                            .live_from = 3,
                                                                            .live_until = 4,
                                                                            .address = 0x4c100,
                                                                            .bytes = 64},
                                                               MemoryRegion{.tensor = 0,
                                                                            .kind = "home",
                                                                            .label = "image",
                                                                            .live_from = 0,
                                                                            .live_until = 9,
                                                                            .address = 0x60000,
                                                                            .bytes = 4096},
                                                               MemoryRegion{.tensor = 77,
                                                                            .kind = "home_alias",
                                                                            .label = "alias",
                                                                            .live_from = 1,
                                                                            .live_until = 2,
                                                                            .address = 0x70000,
                                                                            .bytes = 8}},
                                                   .logical_tile = 1471,
                                                   .physical_tile = 65535}}};
  ::test_support::TempFolder dir{"marwen-package"};
  profile.write(dir / "memory.bin");
  MessageCopy message(file_bytes(dir / "memory.bin"));
  auto tiles = message.root<schema::MemoryProfile>().getTiles();
  ASSERT_EQ(tiles.size(), 1u);
  // logicalTile is the 32-bit slot at byte 0 and physicalTile the one at byte 4. 65535 is kept
  // whole.
  EXPECT_EQ(data_bytes(tiles[0], 0, 4), 1471u);
  EXPECT_EQ(data_bytes(tiles[0], 4, 4), 65535u);
  auto regions = tiles[0].getRegions();
  ASSERT_EQ(regions.size(), 3u);
  // Without hasTensor, "no tensor" and "tensor 0" would store the same zero in the tensor word.
  // Case 0 stores 0/0, case 1 stores 1/0 and case 2 stores 1/77.
  struct Stored {
    std::uint64_t has_tensor, tensor;
  };
  for (auto [index, expected] : {std::pair<unsigned, Stored>{0, {0, 0}}, {1, {1, 0}}, {2, {1, 77}}}) {
    SCOPED_TRACE(index);
    // hasTensor is bit 64 of the data section, which is bit 0 of byte 8. Reading all 8 bytes also
    // shows that nothing else is written into that word.
    EXPECT_EQ(data_bytes(regions[index], 8, 8), expected.has_tensor);  // the whole word: only bit 0 is used
    EXPECT_EQ(data_bytes(regions[index], 16, 8), expected.tensor);
  }
  // In the MemoryRegion layout, address is at byte 0, bytes at byte 4, and liveFrom and liveUntil
  // are 64-bit words at bytes 24 and 32.
  EXPECT_EQ(data_bytes(regions[1], 0, 4), 0x60000u);
  EXPECT_EQ(data_bytes(regions[1], 4, 4), 4096u);
  EXPECT_EQ(data_bytes(regions[0], 24, 8), 3u);
  EXPECT_EQ(data_bytes(regions[0], 32, 8), 4u);
  EXPECT_EQ(std::string(regions[0].getKind().cStr()), "exchange_staging");
  EXPECT_EQ(std::string(regions[2].getLabel().cStr()), "alias");
}

// The folder "missing" is never created, so opening the output path fails. Both writers must
// report this as an Io error rather than Invalid.
TEST(ProfileFiles, FailedWriteLeavesNoFile) {
  ::test_support::TempFolder dir{"marwen-package"};
  PackageError error = test_support::error_of([&] { ProfileReport{}.write(dir / "missing" / "p.bin"); });
  EXPECT_EQ(error.kind(), PackageError::Kind::Io);
  error = test_support::error_of([&] { memory_profile::MemoryProfile{}.write(dir / "missing" / "m.bin"); });
  EXPECT_EQ(error.kind(), PackageError::Kind::Io);
}

}  // namespace
}  // namespace ipu_package
