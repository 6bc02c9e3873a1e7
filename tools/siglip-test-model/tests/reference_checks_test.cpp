// The main job's model is sharp enough to notice faults: its attention is far
// from uniform, and every test fault moves the pooled output well past what
// the run's verification accepts. A weight or a result that is not finite
// stops the reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ipu_models_testing/tiny_model.hpp"
#include "siglip_reference/reference_activations.hpp"
#include "siglip_reference/reference_faults.hpp"
#include "siglip_reference/vision_tower.hpp"
#include "test_support/temp_folder.hpp"

namespace siglip_reference {
namespace {

using ipu_models::SiglipWeights;
using test_support::TempFolder;
namespace testing_model = ipu_models::testing;

double cosine(std::span<const float> a, std::span<const float> b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    ab += double{a[i]} * b[i];
    aa += double{a[i]} * a[i];
    bb += double{b[i]} * b[i];
  }
  return ab / std::sqrt(aa * bb);
}

// Standard deviation of the scaled logits q.k/sqrt(d) of one head.
double logit_deviation(const Matrix& q, const Matrix& k) {
  double sum = 0, squares = 0;
  for (std::size_t i = 0; i < q.rows; ++i) {
    for (std::size_t j = 0; j < k.rows; ++j) {
      double dot = 0;
      for (std::size_t c = 0; c < q.cols; ++c) dot += double{q.at(i, c)} * k.at(j, c);
      dot /= std::sqrt(static_cast<double>(q.cols));
      sum += dot;
      squares += dot * dot;
    }
  }
  const double n = static_cast<double>(q.rows * k.rows);
  return std::sqrt(squares / n - (sum / n) * (sum / n));
}

class MainJobModel : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_model::write_model_folder(folder_ / "model", testing_model::main_job_config());
    weights_.emplace(SiglipWeights::open(folder_ / "model"));
    pixels_ = testing_model::pixel_values(weights_->config());
  }
  std::vector<float> pooled(ReferenceFault fault) const {
    const auto stages = compute_reference_activations(*weights_, pixels_, fault).stages;
    const auto& last = stages.back().data;
    std::vector<float> values(last.size() / 4);
    std::memcpy(values.data(), last.data(), last.size());
    return values;
  }

  TempFolder folder_;
  std::optional<SiglipWeights> weights_;
  std::vector<float> pixels_;
};

TEST_F(MainJobModel, EveryEncoderHeadAttendsSharply) {
  const auto& config = weights_->config();
  const std::size_t width = config.hidden_size / config.num_attention_heads;
  Matrix hidden = patch_and_position(*weights_, pixels_);
  for (std::size_t layer = 0; layer < config.num_hidden_layers; ++layer) {
    EncoderLayerStages s = encoder_layer(*weights_, layer, hidden);
    for (std::size_t head = 0; head < config.num_attention_heads; ++head) {
      const double deviation =
          logit_deviation(head_columns(s.query, head, width), head_columns(s.key, head, width));
      EXPECT_GE(deviation, 1.5) << "layer " << layer << " head " << head;
    }
    hidden = std::move(s.output);
  }
}

// The run accepts a pooled output whose cosine to the reference is at least
// 0.995; each fault must move the reference well below that.
TEST_F(MainJobModel, EveryFaultMovesThePooledOutputPastTheRunsLimit) {
  const std::vector<float> clean = pooled(ReferenceFault::None);
  for (std::string_view name : reference_fault_names()) {
    const double similarity = cosine(clean, pooled(*reference_fault_named(name)));
    EXPECT_LT(similarity, 0.99) << name;
  }
  EXPECT_FALSE(reference_fault_named("none"));
}

// The generated tiny model with some tensors scaled and one element of the
// first of them set to `value`, written and opened again.
SiglipWeights model_with(const TempFolder& folder, const std::map<std::string, float>& scales, float value) {
  const auto config = testing_model::tiny_config();
  auto tensors = testing_model::siglip_model_tensors(config);
  for (auto& t : tensors) {
    const auto scale = scales.find(t.name);
    if (scale == scales.end()) continue;
    std::vector<float> values(t.data.size() / 4);
    std::memcpy(values.data(), t.data.data(), t.data.size());
    for (float& v : values) v *= scale->second;
    if (scale == scales.begin()) values.at(5) = value;
    t = testing_model::f32_tensor(t.name, t.shape, values);
  }
  testing_model::write_model_folder(folder / "model", config, tensors);
  return SiglipWeights::open(folder / "model");
}

TEST(ReferenceChecks, NonFiniteWeightsAndResultsStopTheReference) {
  TempFolder folder;
  const auto pixels = testing_model::pixel_values(testing_model::tiny_config());
  const std::string fc2 = "vision_model.encoder.layers.1.mlp.fc2.weight";
  for (float bad : {INFINITY, -INFINITY, NAN}) {
    const SiglipWeights weights = model_with(folder, {{fc2, 1.0f}}, bad);
    try {
      compute_reference_activations(weights, pixels);
      ADD_FAILURE() << "a weight " << bad << " was accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("weight " + fc2 + " holds the non-finite value"),
                std::string::npos)
          << e.what();
      EXPECT_NE(std::string(e.what()).find("at element 5"), std::string::npos) << e.what();
    }
  }
  // Finite weights whose products overflow FP32.
  const SiglipWeights huge =
      model_with(folder, {{fc2, 1e25f}, {"vision_model.encoder.layers.1.mlp.fc1.weight", 1e25f}}, 1e25f);
  try {
    compute_reference_activations(huge, pixels);
    ADD_FAILURE() << "an overflowing reference was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("reference stage encoder_layer_01 holds the non-finite value"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace siglip_reference
