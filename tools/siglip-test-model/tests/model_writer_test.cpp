// The model folder the tool writes: the file written tensor by tensor equals
// the archive made in memory, and the seed changes every tensor.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "ipu_models_testing/tiny_model.hpp"
#include "temp_folder.hpp"

namespace siglip_reference {
namespace {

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

}  // namespace
}  // namespace siglip_reference
