/*
 * Exercises SiglipWeights, which pairs a SiglipVisionConfig with a TensorArchive of weights. open
 * reads a model folder and logs a summary. validate checks the config's dimensions first, then
 * each expected tensor's presence and shape, encoder layers before the head. tensor_f32 checks
 * element types only when data is read. Most tests build the archive in memory from StoredTensor
 * lists through weights_of, so no files are involved. The last test checks the shapes of a written
 * reference-activation archive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "ipu_common/log.hpp"
#include "ipu_models/model_error.hpp"
#include "ipu_models/siglip_weights.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "test_support/temp_folder.hpp"

namespace ipu_models {
namespace {

using test_support::TempFolder;
using testing::StoredTensor;

// Encodes the tensors as safetensors bytes in memory. Construction does not validate, so configs
// and tensor lists that would fail can still be built.
SiglipWeights weights_of(const SiglipVisionConfig& config, const std::vector<StoredTensor>& tensors) {
  return SiglipWeights(config, TensorArchive::from_bytes(testing::encode_safetensors(tensors)));
}

// The error validate() throws, or a failure when it passes.
ModelError validate_error(const SiglipVisionConfig& config, const std::vector<StoredTensor>& tensors) {
  try {
    weights_of(config, tensors).validate();
  } catch (const ModelError& e) {
    return e;
  }
  ADD_FAILURE() << "validation passed";
  return ModelError::invalid("");
}

// Takes the list by value and returns it without every tensor whose name is listed.
std::vector<StoredTensor> without(std::vector<StoredTensor> tensors, const std::vector<std::string>& names) {
  std::erase_if(tensors,
                [&](const StoredTensor& t) { return std::ranges::find(names, t.name) != names.end(); });
  return tensors;
}

// Returns a reference into the list so a test can change one stored tensor's shape or dtype in
// place; the name must be present.
StoredTensor& find(std::vector<StoredTensor>& tensors, const std::string& name) {
  return *std::ranges::find(tensors, name, &StoredTensor::name);
}

TEST(SiglipWeights, OpensAModelFolderAndServesItsTensors) {
  TempFolder folder;
  const SiglipVisionConfig config = testing::tiny_config();
  testing::write_model_folder(folder.path(), config);
  // The capture is set up before open so the event open logs lands in it.
  ipu_common::log::ScopedCapture capture;
  SiglipWeights weights = SiglipWeights::open(folder.path());

  EXPECT_EQ(weights.config(), config);
  // The tiny config's grid is 4 patches a side, giving 4 * 4 = 16 positions.
  EXPECT_EQ(weights.patch_grid(), 4u);
  EXPECT_EQ(weights.sequence_length(), 16u);
  const std::string name = weights.layer_name(1, "mlp.fc2.bias");
  // Each stored tensor holds deterministic_values for its name; fc2.bias has 128 values, one per
  // hidden unit.
  EXPECT_EQ(weights.tensor_f32(name), testing::deterministic_values(name, 128, 0.05f));
  EXPECT_EQ(weights.tensor_f32(name), weights.archive().tensor_f32(name));

  std::vector<ipu_common::log::Event> events = capture.find("loaded SigLIP vision weight index");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "ipu_models");
  EXPECT_EQ(events[0].level, ipu_common::log::Level::Info);
  std::vector<std::string> fields;
  for (const auto& field : events[0].fields) fields.push_back(field.name);
  // The check covers the order of the fields, not just the set.
  EXPECT_EQ(fields, (std::vector<std::string>{"image_size", "patch_size", "sequence_length", "hidden_size",
                                              "layers", "heads"}));
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("sequence_length")), 16u);
}

TEST(SiglipWeights, NamesLayerTensorsWithinTheLayerCount) {
  SiglipVisionConfig config;
  config.num_hidden_layers = 27;
  // An empty tensor list is enough, since layer_name only formats a name and checks the index
  // against num_hidden_layers.
  SiglipWeights weights = weights_of(config, {});
  EXPECT_EQ(weights.layer_name(3, "mlp.fc1.weight"), "vision_model.encoder.layers.3.mlp.fc1.weight");
  EXPECT_EQ(weights.layer_name(26, "layer_norm1.bias"), "vision_model.encoder.layers.26.layer_norm1.bias");
  try {
    // Index 27 equals the layer count, so it is the first one rejected; the message gives the
    // range as 0..27 with the upper end excluded.
    weights.layer_name(27, "mlp.fc1.weight");
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(), "invalid SigLIP model: encoder layer 27 is outside 0..27");
    EXPECT_EQ(e.debug(), "Invalid(\"encoder layer 27 is outside 0..27\")");
  }
}

TEST(SiglipWeights, ChecksDimensionsAndHeadsBeforeAnyTensor) {
  SiglipVisionConfig so400m;
  so400m.hidden_size = 1152;
  so400m.image_size = 384;
  so400m.intermediate_size = 4304;
  so400m.num_attention_heads = 16;
  so400m.num_hidden_layers = 27;
  so400m.patch_size = 14;
  // 16 heads pass the check: the next failure is the first tensor lookup.
  EXPECT_EQ(validate_error(so400m, {}).safetensors_fault(), ModelError::SafeTensorsFault::NotFound);

  const std::string message =
      "invalid SigLIP model: vision dimensions and layer counts must be positive and heads must divide "
      "hidden size";
  // Each copy breaks one rule. 1152 / 7 leaves 4 over, and the other copies set a dimension or
  // count to zero. All six give the same message before any tensor is looked up, which the empty
  // tensor list shows.
  std::vector<SiglipVisionConfig> broken(6, so400m);
  broken[0].num_attention_heads = 7;
  broken[1].num_attention_heads = 0;
  broken[2].image_size = 0;
  broken[3].patch_size = 0;
  broken[4].hidden_size = 0;
  broken[5].num_hidden_layers = 0;
  for (const SiglipVisionConfig& config : broken) EXPECT_EQ(validate_error(config, {}).display(), message);
}

TEST(SiglipWeights, NamesAWrongShapeWithStoredAndExpectedDimensions) {
  SiglipVisionConfig config;
  config.hidden_size = 1152;
  config.image_size = 384;
  config.num_attention_heads = 16;
  config.num_hidden_layers = 27;
  config.patch_size = 14;
  // The data matches the stored shape at 4 bytes per F32 element, so the only fault is the last
  // dimension, 15 against patch size 14. The expected shape is [hidden_size, num_channels,
  // patch_size, patch_size], with num_channels at its default of 3.
  const std::vector<StoredTensor> tensors = {StoredTensor{"vision_model.embeddings.patch_embedding.weight",
                                                          "F32",
                                                          {1152, 3, 14, 15},
                                                          std::vector<std::byte>(1152 * 3 * 14 * 15 * 4)}};
  ModelError e = validate_error(config, tensors);
  EXPECT_EQ(e.kind(), ModelError::Kind::Invalid);
  EXPECT_EQ(
      e.display(),
      "invalid SigLIP model: vision_model.embeddings.patch_embedding.weight has shape [1152, 3, 14, 15], "
      "expected [1152, 3, 14, 14]");
}

TEST(SiglipWeights, ChecksTheHeadAfterEveryLayer) {
  const SiglipVisionConfig config = testing::tiny_config();
  const std::vector<StoredTensor> all = testing::siglip_model_tensors(config);
  // The helper's full tensor set passes, so each later failure comes from the one change made.
  EXPECT_NO_THROW(weights_of(config, all).validate());

  ModelError e = validate_error(config, without(all, {"vision_model.head.probe"}));
  EXPECT_EQ(e.debug(), "SafeTensors(NotFound(\"vision_model.head.probe\"))");
  // A layer tensor missing as well is found first.
  e = validate_error(config,
                     without(all, {"vision_model.head.probe", "vision_model.encoder.layers.1.mlp.fc2.bias"}));
  EXPECT_EQ(e.debug(), "SafeTensors(NotFound(\"vision_model.encoder.layers.1.mlp.fc2.bias\"))");

  std::vector<StoredTensor> wrong = all;
  // Hidden size 128 means the input projection bias must be [3 * 128] = [384]. [128, 3] holds the
  // same 384 elements yet still fails, because the shape itself is compared.
  find(wrong, "vision_model.head.attention.in_proj_bias").shape = {128, 3};
  EXPECT_EQ(validate_error(config, wrong).message(),
            "vision_model.head.attention.in_proj_bias has shape [128, 3], expected [384]");
}

TEST(SiglipWeights, ChecksElementTypesOnlyWhenReading) {
  const SiglipVisionConfig config = testing::tiny_config();
  std::vector<StoredTensor> tensors = testing::siglip_model_tensors(config);
  StoredTensor& bias = find(tensors, "vision_model.post_layernorm.bias");
  // Halving the bytes keeps the data length consistent with 2-byte F16 elements, so the archive
  // opens and validate, which checks shapes only, passes.
  bias.dtype = "F16";
  bias.data.resize(bias.data.size() / 2);
  SiglipWeights weights = weights_of(config, tensors);
  EXPECT_NO_THROW(weights.validate());
  try {
    weights.tensor_f32("vision_model.post_layernorm.bias");
    FAIL();
  } catch (const ModelError& e) {
    EXPECT_STREQ(e.what(),
                 "invalid SigLIP model: vision_model.post_layernorm.bias has F16 data, expected F32");
  }
}

TEST(SiglipWeights, RejectsAnEmptyPatchProjection) {
  SiglipVisionConfig config = testing::tiny_config();
  // The tensors are generated for this same zero-channel config, so their shapes agree and only
  // the empty projection is left to fail.
  config.num_channels = 0;
  ModelError e = validate_error(config, testing::siglip_model_tensors(config));
  EXPECT_STREQ(e.what(), "invalid SigLIP model: patch projection is empty");
}

TEST(SiglipWeights, OpenReportsEachFileFaultWithItsKind) {
  const SiglipVisionConfig config = testing::tiny_config();
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> make;
    ModelError::Kind kind;
  };
  // Each case breaks one step of open, and the kind tells which step caught it. Missing files give
  // Io, a bad config gives Json, a bad weight file gives SafeTensors, and a config that loads but
  // fails validation gives Invalid.
  const Case cases[] = {
      {"no folder", [](const std::filesystem::path&) {}, ModelError::Kind::Io},
      {"no weights",
       [&](const std::filesystem::path& folder) {
         testing::write_model_folder(folder, config);
         std::filesystem::remove(folder / "model.safetensors");
       },
       ModelError::Kind::Io},
      {"malformed config",
       [&](const std::filesystem::path& folder) {
         testing::write_model_folder(folder, config);
         // The 19 bytes are the literal's characters without its terminating null, leaving the
         // object unclosed.
         testing::write_file(folder / "config.json", std::as_bytes(std::span("{\"vision_config\": 1", 19)));
       },
       ModelError::Kind::Json},
      {"malformed weights",
       [&](const std::filesystem::path& folder) {
         testing::write_model_folder(folder, config);
         std::filesystem::resize_file(folder / "model.safetensors", 4096);
       },
       ModelError::Kind::SafeTensors},
      {"heads not dividing",
       [&](const std::filesystem::path& folder) {
         SiglipVisionConfig three_heads = config;
         // 128 hidden units do not split evenly over 3 heads, so the folder loads but validation
         // fails.
         three_heads.num_attention_heads = 3;
         testing::write_model_folder(folder, three_heads);
       },
       ModelError::Kind::Invalid},
  };
  for (const Case& c : cases) {
    // A fresh root per case. make writes inside root / "model", and the "no folder" case writes
    // nothing, so that path is absent.
    TempFolder root;
    c.make(root / "model");
    try {
      SiglipWeights::open(root / "model");
      ADD_FAILURE() << c.what;
    } catch (const ModelError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.debug();
    }
  }
}

TEST(ReferenceActivations, HoldEveryStageOfAOneImageRun) {
  TempFolder folder;
  const SiglipVisionConfig config = testing::tiny_config();
  testing::write_reference_activations(folder / "reference.safetensors", config);
  TensorArchive reference = TensorArchive::open(folder / "reference.safetensors");
  using Shape = std::vector<std::size_t>;
  // Each reference tensor has a leading batch dimension of 1. The shapes show 3 channels of 56 x
  // 56 pixels, 16 positions of 128 features, 2 heads of 128 / 2 = 64 each, and 256 MLP units.
  EXPECT_EQ(reference.tensor_shape("pixel_values"), (Shape{1, 3, 56, 56}));
  EXPECT_EQ(reference.tensor_shape("patch_and_position"), (Shape{1, 16, 128}));
  EXPECT_EQ(reference.tensor_shape("encoder_layer_00_attention_heads"), (Shape{1, 2, 16, 64}));
  EXPECT_EQ(reference.tensor_shape("encoder_layer_00_mlp_gelu"), (Shape{1, 16, 256}));
  EXPECT_EQ(reference.tensor_shape("encoder_layer_01"), (Shape{1, 16, 128}));
  EXPECT_EQ(reference.tensor_shape("pooler_output"), (Shape{1, 128}));
  EXPECT_EQ(reference.tensor_f32("post_layernorm"),
            testing::deterministic_values("post_layernorm", 16 * 128));
  EXPECT_EQ(reference.tensor_names().size(), 14u);
}

}  // namespace
}  // namespace ipu_models
