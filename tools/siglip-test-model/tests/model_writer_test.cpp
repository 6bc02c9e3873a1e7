// The model folder the tool writes: the file written tensor by tensor equals
// the archive made in memory, and the seed changes every tensor.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "ipu_models_testing/tiny_model.hpp"
#include "test_support/temp_folder.hpp"

namespace siglip_reference {
namespace {

using test_support::TempFolder;
using namespace ipu_models::testing;

std::vector<char> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ModelWriter, StreamedFileEqualsTheArchiveMadeInMemory) {
  TempFolder folder;
  for (std::uint64_t seed : {0u, 5u}) {
    write_model_folder(folder / "model", tiny_config(), seed);
    const std::vector<std::byte> expected = encode_safetensors(siglip_model_tensors(tiny_config(), seed));
    const std::vector<char> written = file_bytes(folder / "model" / "model.safetensors");
    ASSERT_EQ(written.size(), expected.size()) << "seed " << seed;
    EXPECT_EQ(0, std::memcmp(written.data(), expected.data(), expected.size())) << "seed " << seed;
  }
}

TEST(ModelWriter, SeedChangesEveryTensorAndSeedZeroKeepsTheTestModel) {
  const auto zero = siglip_model_tensors(tiny_config(), 0);
  const auto other = siglip_model_tensors(tiny_config(), 1);
  ASSERT_EQ(zero.size(), other.size());
  for (std::size_t i = 0; i < zero.size(); ++i) EXPECT_NE(zero[i].data, other[i].data) << zero[i].name;
  EXPECT_EQ(deterministic_value("pixel_values", 3), deterministic_value("pixel_values", 3, 0));
  EXPECT_EQ(pixel_values(tiny_config()), deterministic_values("pixel_values", 3 * 56 * 56));
}

TEST(ModelWriter, StreamedWriterRejectsATensorOfTheWrongSize) {
  TempFolder folder;
  const std::vector<PendingTensor> tensors = {{"a", "F32", {2}, 8, [] { return std::vector<std::byte>(4); }}};
  EXPECT_THROW(write_safetensors_streamed(folder / "x.safetensors", tensors), std::runtime_error);
}

// A failure while the bytes are made (an allocation that fails, a tensor of
// the wrong size) leaves no partial file and an existing file as it was.
TEST(ModelWriter, FilesAreWrittenWholeOrNotAtAll) {
  TempFolder folder;
  const std::vector<std::byte> old = {std::byte{1}, std::byte{2}};
  write_file(folder / "x.safetensors", old);
  auto failing = [](bool throws) {
    return std::vector<PendingTensor>{{"a", "F32", {1}, 4, [] { return std::vector<std::byte>(4); }},
                                      {"b", "F32", {1 << 20}, 4 << 20, [throws]() -> std::vector<std::byte> {
                                         if (throws) throw std::bad_alloc();
                                         return std::vector<std::byte>(4);
                                       }}};
  };
  EXPECT_THROW(write_safetensors_streamed(folder / "x.safetensors", failing(true)), std::bad_alloc);
  EXPECT_THROW(write_safetensors_streamed(folder / "y.safetensors", failing(false)), std::runtime_error);
  EXPECT_EQ(file_bytes(folder / "x.safetensors"), (std::vector<char>{1, 2}));
  EXPECT_FALSE(std::filesystem::exists(folder / "y.safetensors"));
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder / "")) ++entries;
  EXPECT_EQ(entries, 1u) << "a temporary file was left behind";
  // A folder that cannot hold the file: the error names the path.
  try {
    write_file(folder / "missing" / "z", old);
    ADD_FAILURE() << "written into a missing folder";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find((folder / "missing" / "z").string()), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace siglip_reference
