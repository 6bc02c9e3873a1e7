// The reference stages' shapes are checked, not just their value counts.
#include "marwen/reference_shapes.hpp"

#include <gtest/gtest.h>

#include "ipu_models_testing/safetensors_writer.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

namespace mt = ipu_models::testing;

// The tiny model's reference with one stage's shape replaced.
ipu_models::TensorArchive reference_with(std::string_view name, std::vector<std::size_t> shape) {
  // Starts from the tiny model's full set of reference activations, so at most the named stage
  // differs from what the checker expects.
  auto tensors = mt::reference_activation_tensors(mt::tiny_config());
  for (auto& tensor : tensors) {
    if (tensor.name == name) tensor.shape = shape;
  }
  // The edited tensors are encoded as safetensors bytes and reopened, so the checker reads them
  // through the same archive code as a reference file on disk.
  return ipu_models::TensorArchive::from_bytes(mt::encode_safetensors(tensors));
}

TEST(ReferenceShapes, StagesWithTheRightCountButAnotherShapeStop) {
  const auto config = mt::tiny_config();
  // The expected sizes come from the config, so the messages follow the tiny model's hidden size
  // and sequence length.
  const std::size_t h = config.hidden_size, s = config.sequence_length();
  // Baseline: the unedited reference passes, so each stop below comes from the one replaced shape.
  EXPECT_EQ(test::stop_text([&] { check_reference_shapes(reference_with("", {}), config); }), "<no stop>");
  // Each wrong shape keeps the expected element count: pooler_output [h/2, 2] holds h values like
  // [1, h], and [1, h, s] or [s, h] hold s*h like [1, s, h].
  const struct {
    std::string name;
    std::vector<std::size_t> shape;
    std::string message;
  } cases[] = {
      {"pooler_output",
       {h / 2, 2},
       fmt::format("reference stage pooler_output has shape [{}, 2], expected [1, {}]", h / 2, h)},
      {"post_layernorm",
       {1, h, s},
       fmt::format("reference stage post_layernorm has shape [1, {}, {}], expected [1, {}, {}]", h, s, s, h)},
      {"encoder_layer_00",
       {s, h},
       fmt::format("reference stage encoder_layer_00 has shape [{}, {}], expected [1, {}, {}]", s, h, s, h)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::stop_text([&] { check_reference_shapes(reference_with(c.name, c.shape), config); }),
              c.message);
  }
  // Lookup is by exact stage name, so a known name with a suffix has no expected shape.
  EXPECT_FALSE(expected_reference_shape("encoder_layer_00_extra", config));
}

}  // namespace
}  // namespace marwen
