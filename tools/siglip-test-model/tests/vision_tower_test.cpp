// The host vision tower against a second, deliberately naive implementation
// (plain loops in double precision over the flat weight tensors), on a small
// model written by the test-model writer, and the reference file's stages.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ipu_models/tensor_archive.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "siglip_reference/reference_activations.hpp"
#include "siglip_reference/vision_tower.hpp"
#include "test_support/temp_folder.hpp"

namespace siglip_reference {
namespace {

using ipu_models::SiglipVisionConfig;
using ipu_models::SiglipWeights;
using test_support::TempFolder;
using Rows = std::vector<std::vector<double>>;

// A small model whose sizes differ from each other (so a swapped index shows):
// image 30 with patch 7 (grid 4, two unused pixel rows and columns), hidden
// 24 in 3 heads, intermediate 40, 2 layers, 2 channels.
SiglipVisionConfig odd_config() {
  // The 4-by-4 grid gives 16 tokens, and 24 hidden over 3 heads gives a head width of 8; the tests
  // below hard-code 4, 16, 24 and 3, so they must change along with these values.
  SiglipVisionConfig c;
  c.image_size = 30;
  c.patch_size = 7;
  c.hidden_size = 24;
  c.num_attention_heads = 3;
  c.intermediate_size = 40;
  c.num_hidden_layers = 2;
  c.num_channels = 2;
  c.layer_norm_eps = 1e-5f;
  return c;
}

class VisionTower : public ::testing::Test {
 protected:
  // The model is written into the fixture's folder before it is opened, which is why weights_ is
  // an optional filled here; the same 7 goes to both the writer and pixel_values.
  void SetUp() override {
    ipu_models::testing::write_model_folder(folder_ / "model", odd_config(), 7);
    weights_.emplace(SiglipWeights::open(folder_ / "model"));
    pixels_ = ipu_models::testing::pixel_values(odd_config(), 7);
  }
  const SiglipWeights& weights() const { return *weights_; }
  // Tensors come back as float and are widened to double, so that the naive loops run in double
  // precision.
  std::vector<double> w(const std::string& name) const {
    std::vector<float> v = weights_->tensor_f32(name);
    return {v.begin(), v.end()};
  }
  std::vector<double> lw(std::size_t layer, const std::string& suffix) const {
    return w(weights_->layer_name(layer, suffix));
  }

  // Members are destroyed in reverse order, so weights_ is closed before folder_ removes the model
  // files.
  TempFolder folder_;
  std::optional<SiglipWeights> weights_;
  std::vector<float> pixels_;
};

// The weight is row-major [outputs, inputs], with the output count taken from the bias length.
// out[o] starts at bias[o] and adds weight[o × inputs + k] × row[k]; for example, row 3 of a 40 ×
// 24 fc1 weight starts at index 72.
Rows naive_linear(const Rows& x, const std::vector<double>& weight, const std::vector<double>& bias) {
  Rows y;
  for (const auto& row : x) {
    std::vector<double> out(bias);
    for (std::size_t o = 0; o < bias.size(); ++o) {
      for (std::size_t k = 0; k < row.size(); ++k) out[o] += weight[o * row.size() + k] * row[k];
    }
    y.push_back(out);
  }
  return y;
}

// Each row is normalised by its mean and population variance (divided by the row length, not by
// length − 1), with eps added inside the square root, then scaled by g and shifted by b per
// column.
Rows naive_layer_norm(const Rows& x, const std::vector<double>& g, const std::vector<double>& b, double eps) {
  Rows y;
  for (const auto& row : x) {
    double mean = 0, var = 0;
    for (double v : row) mean += v / row.size();
    for (double v : row) var += (v - mean) * (v - mean) / row.size();
    std::vector<double> out;
    for (std::size_t c = 0; c < row.size(); ++c)
      out.push_back((row[c] - mean) / std::sqrt(var + eps) * g[c] + b[c]);
    y.push_back(out);
  }
  return y;
}

// Head h owns columns h × width up to (h + 1) × width − 1 of q, k and v, with width 24 / 3 = 8
// here. Scores are scaled by 1 / sqrt(width) and softmaxed over all key rows by exponent and sum.
// q may have fewer rows than k, as with the pooling head's single probe row, and the output takes
// q's shape.
Rows naive_attention(const Rows& q, const Rows& k, const Rows& v, std::size_t heads) {
  const std::size_t width = q[0].size() / heads;
  Rows out(q.size(), std::vector<double>(q[0].size()));
  for (std::size_t h = 0; h < heads; ++h) {
    for (std::size_t i = 0; i < q.size(); ++i) {
      std::vector<double> p;
      double sum = 0;
      for (std::size_t j = 0; j < k.size(); ++j) {
        double s = 0;
        for (std::size_t d = 0; d < width; ++d) s += q[i][h * width + d] * k[j][h * width + d];
        p.push_back(std::exp(s / std::sqrt(double(width))));
        sum += p.back();
      }
      for (std::size_t j = 0; j < k.size(); ++j) {
        for (std::size_t d = 0; d < width; ++d) out[i][h * width + d] += p[j] / sum * v[j][h * width + d];
      }
    }
  }
  return out;
}

// a is taken by value, so the caller's rows stay unchanged; b must have at least a's shape.
Rows naive_add(Rows a, const Rows& b) {
  for (std::size_t r = 0; r < a.size(); ++r) {
    for (std::size_t c = 0; c < a[r].size(); ++c) a[r][c] += b[r][c];
  }
  return a;
}

// This is the tanh form of GELU, and the tower's mlp_gelu stage is compared against it at 1e-4.
Rows naive_gelu(Rows x) {
  for (auto& row : x) {
    for (double& v : row) v = 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v)));
  }
  return x;
}

Rows rows_of(const Matrix& m) {
  Rows r(m.rows);
  for (std::size_t i = 0; i < m.rows; ++i) r[i].assign(m.row(i).begin(), m.row(i).end());
  return r;
}

// The shapes are checked first; expected.at(0) throws on an empty expectation. ASSERT_NEAR stops
// at the first element off by more than the tolerance and reports its row and column.
void expect_close(const Matrix& actual, const Rows& expected, double tolerance) {
  ASSERT_EQ(actual.rows, expected.size());
  ASSERT_EQ(actual.cols, expected.at(0).size());
  for (std::size_t r = 0; r < actual.rows; ++r) {
    for (std::size_t c = 0; c < actual.cols; ++c) {
      ASSERT_NEAR(actual.at(r, c), expected[r][c], tolerance) << "row " << r << ", column " << c;
    }
  }
}

TEST_F(VisionTower, PatchEmbeddingIsTheStridedConvolutionPlusPositions) {
  const SiglipVisionConfig c = odd_config();
  // This is 30 / 7 rounded down, as in odd_config.
  const std::size_t grid = 4;
  const auto weight = w("vision_model.embeddings.patch_embedding.weight");
  const auto bias = w("vision_model.embeddings.patch_embedding.bias");
  const auto position = w("vision_model.embeddings.position_embedding.weight");
  Rows expected;
  for (std::size_t gy = 0; gy < grid; ++gy) {
    for (std::size_t gx = 0; gx < grid; ++gx) {
      std::vector<double> token;
      for (std::size_t h = 0; h < c.hidden_size; ++h) {
        // Each token starts from its conv bias and its position row, gy × grid + gx.
        double sum = bias[h] + position[(gy * grid + gx) * c.hidden_size + h];
        for (std::size_t ch = 0; ch < c.num_channels; ++ch) {
          for (std::size_t y = 0; y < c.patch_size; ++y) {
            for (std::size_t x = 0; x < c.patch_size; ++x) {
              // The weight is indexed [hidden, channel, y, x] and the pixels [channel, row,
              // column] with a stride of image_size = 30, so pixel rows and columns 28 and 29 are
              // never read.
              sum +=
                  weight[((h * c.num_channels + ch) * c.patch_size + y) * c.patch_size + x] *
                  pixels_[(ch * c.image_size + gy * c.patch_size + y) * c.image_size + gx * c.patch_size + x];
            }
          }
        }
        token.push_back(sum);
      }
      expected.push_back(token);
    }
  }
  expect_close(patch_and_position(weights(), pixels_), expected, 1e-4);
}

TEST(ImagePatches, CutsPatchesAndDropsTheRemainder) {
  SiglipVisionConfig c;
  c.image_size = 5;
  c.patch_size = 2;
  c.num_channels = 2;
  std::vector<float> pixels(2 * 5 * 5);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<float>(i);
  // 5 / 2 gives a 2-by-2 grid: 4 patches of 2 channels × 2 × 2 = 8 values, with channel 0's four
  // values before channel 1's.
  const Matrix patches = image_patches(c, pixels);
  ASSERT_EQ(patches.rows, 4u);
  ASSERT_EQ(patches.cols, 8u);
  // Patch 3 (grid row 1, column 1), channel 1: pixels (1, 2..3, 2..3) = 25 + 12, 13, 17, 18.
  EXPECT_EQ(std::vector<float>(patches.row(3).begin() + 4, patches.row(3).end()),
            (std::vector<float>{37, 38, 42, 43}));
  // Row 4 and column 4 of each channel are never used.
  for (float v : patches.values) EXPECT_FALSE(static_cast<int>(v) % 25 >= 20 || static_cast<int>(v) % 5 == 4);
  // With one pixel fewer than 2 × 5 × 5, the input no longer matches the configuration and must be
  // refused.
  pixels.pop_back();
  EXPECT_THROW(image_patches(c, pixels), std::invalid_argument);
}

TEST_F(VisionTower, EncoderLayerMatchesNaiveLoops) {
  const Matrix input = patch_and_position(weights(), pixels_);
  const Rows x = rows_of(input);
  const double eps = odd_config().layer_norm_eps;
  // Both layers get the same embedding input rather than chained outputs, so each layer is checked
  // on its own; the reference-file test checks the chaining.
  for (std::size_t layer : {0u, 1u}) {
    const EncoderLayerStages s = encoder_layer(weights(), layer, input);
    const Rows norm1 =
        naive_layer_norm(x, lw(layer, "layer_norm1.weight"), lw(layer, "layer_norm1.bias"), eps);
    const Rows q =
        naive_linear(norm1, lw(layer, "self_attn.q_proj.weight"), lw(layer, "self_attn.q_proj.bias"));
    const Rows k =
        naive_linear(norm1, lw(layer, "self_attn.k_proj.weight"), lw(layer, "self_attn.k_proj.bias"));
    const Rows v =
        naive_linear(norm1, lw(layer, "self_attn.v_proj.weight"), lw(layer, "self_attn.v_proj.bias"));
    const Rows merged = naive_attention(q, k, v, 3);
    const Rows residual = naive_add(x, naive_linear(merged, lw(layer, "self_attn.out_proj.weight"),
                                                    lw(layer, "self_attn.out_proj.bias")));
    const Rows norm2 =
        naive_layer_norm(residual, lw(layer, "layer_norm2.weight"), lw(layer, "layer_norm2.bias"), eps);
    const Rows hidden =
        naive_gelu(naive_linear(norm2, lw(layer, "mlp.fc1.weight"), lw(layer, "mlp.fc1.bias")));
    const Rows output =
        naive_add(residual, naive_linear(hidden, lw(layer, "mlp.fc2.weight"), lw(layer, "mlp.fc2.bias")));
    expect_close(s.norm1, norm1, 1e-4);
    expect_close(s.query, q, 1e-4);
    expect_close(s.key, k, 1e-4);
    expect_close(s.value, v, 1e-4);
    // attention_heads is merged with merge_heads into the [tokens, hidden] layout before it is
    // compared with naive_attention's output.
    expect_close(merge_heads(s.attention_heads), merged, 1e-4);
    expect_close(s.attention_residual, residual, 1e-4);
    expect_close(s.norm2, norm2, 1e-4);
    expect_close(s.mlp_gelu, hidden, 1e-4);
    expect_close(s.output, output, 1e-4);
  }
}

TEST_F(VisionTower, PoolingHeadMatchesNaiveLoops) {
  // post_layernorm is applied straight to the patch embedding here, which gives the head an input
  // without running the encoder layers.
  const Matrix normed = post_layernorm(weights(), patch_and_position(weights(), pixels_));
  const Rows x = rows_of(normed);
  const std::size_t h = odd_config().hidden_size;
  const auto in_w = w("vision_model.head.attention.in_proj_weight");
  const auto in_b = w("vision_model.head.attention.in_proj_bias");
  // in_proj_weight stacks the query, key and value weights as [3 hidden, hidden]. part(v, p, n)
  // takes the p-th block of n values, so p = 1 with n = 24 × 24 = 576 takes elements 576 to 1151,
  // the key weight.
  auto part = [&](const std::vector<double>& v, std::size_t p, std::size_t n) {
    return std::vector<double>(v.begin() + p * n, v.begin() + (p + 1) * n);
  };
  // The probe is the only query row, so the pooled result is a single row of hidden values.
  const Rows probe = {w("vision_model.head.probe")};
  const Rows q = naive_linear(probe, part(in_w, 0, h * h), part(in_b, 0, h));
  const Rows k = naive_linear(x, part(in_w, 1, h * h), part(in_b, 1, h));
  const Rows v = naive_linear(x, part(in_w, 2, h * h), part(in_b, 2, h));
  // No input is added back to the attention output here: the out-projection result itself is the
  // residual to which the MLP, after its own LayerNorm, is added.
  const Rows residual =
      naive_linear(naive_attention(q, k, v, 3), w("vision_model.head.attention.out_proj.weight"),
                   w("vision_model.head.attention.out_proj.bias"));
  const Rows normed_residual =
      naive_layer_norm(residual, w("vision_model.head.layernorm.weight"),
                       w("vision_model.head.layernorm.bias"), odd_config().layer_norm_eps);
  const Rows mlp =
      naive_linear(naive_gelu(naive_linear(normed_residual, w("vision_model.head.mlp.fc1.weight"),
                                           w("vision_model.head.mlp.fc1.bias"))),
                   w("vision_model.head.mlp.fc2.weight"), w("vision_model.head.mlp.fc2.bias"));
  const Rows pooled = naive_add(residual, mlp);
  // attention_pooling_head returns flat values, wrapped as a 1 × 24 matrix for the comparison.
  expect_close(Matrix(1, h, attention_pooling_head(weights(), normed)), pooled, 1e-4);
}

TEST_F(VisionTower, ReferenceFileHoldsEveryStageTheRunLooksUp) {
  const ReferenceActivations activations = compute_reference_activations(weights(), pixels_);
  // The same names and shapes, in the same order, as the placeholder stages.
  const auto placeholder = ipu_models::testing::reference_activation_tensors(odd_config());
  // The stages must match reference_activation_tensors name by name and shape by shape, in the
  // same order.
  ASSERT_EQ(activations.stages.size(), placeholder.size());
  for (std::size_t i = 0; i < placeholder.size(); ++i) {
    EXPECT_EQ(activations.stages[i].name, placeholder[i].name);
    EXPECT_EQ(activations.stages[i].shape, placeholder[i].shape) << placeholder[i].name;
  }
  // The stages go through an actual safetensors file and back, so the values compared below are
  // the ones a reader of the file gets.
  ipu_models::testing::write_safetensors(folder_ / "reference.safetensors", activations.stages);
  const auto archive = ipu_models::TensorArchive::open(folder_ / "reference.safetensors");
  // Layer 1 continues from layer 0's output; the post-LayerNorm normalises the last one.
  const Matrix layer0(16, 24, archive.tensor_f32("encoder_layer_00"));
  const EncoderLayerStages layer1 = encoder_layer(weights(), 1, layer0);
  // The equality is exact: recomputing layer 1 from the stored layer 0 output must give
  // bit-identical floats, so the file holds each stage unrounded and the stages chain.
  EXPECT_EQ(archive.tensor_f32("encoder_layer_01"), layer1.output.values);
  EXPECT_EQ(activations.encoder_output.values, layer1.output.values);
  EXPECT_EQ(archive.tensor_f32("post_layernorm"), post_layernorm(weights(), layer1.output).values);
  EXPECT_EQ(archive.tensor_f32("pixel_values"), pixels_);

  // The MAP input file: the last encoder output in binary16, row-major.
  write_f16_matrix(folder_ / "map-input.bin", activations.encoder_output);
  std::ifstream in(folder_ / "map-input.bin", std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
  ASSERT_EQ(bytes.size(), 16u * 24u * 2u);
  // The two bytes are combined low byte first and reinterpreted as binary16; the 1e-2 tolerance
  // allows for binary16 rounding.
  const std::uint16_t first = static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
  EXPECT_NEAR(static_cast<float>(std::bit_cast<_Float16>(first)), activations.encoder_output.values[0], 1e-2);
}

TEST(ReferenceF16, RoundsToNearestEven) {
  TempFolder folder;
  // 1 + 2^-11 lies halfway between 1 and the next binary16 value: it goes to 1 (even).
  write_f16_matrix(folder / "m.bin", Matrix(1, 3, {1.0f + 0x1p-11f, -2.0f, 70000.0f}));
  std::ifstream in(folder / "m.bin", std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), {}};
  // Two bytes per value, in the order the three values were given.
  EXPECT_EQ(bytes, (std::vector<unsigned char>{0x00, 0x3c, 0x00, 0xc0, 0x00, 0x7c}));
}

}  // namespace
}  // namespace siglip_reference
