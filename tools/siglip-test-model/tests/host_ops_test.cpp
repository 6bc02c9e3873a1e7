// The FP32 host operations: small cases worked out by hand, and the BLAS
// paths against plain loops on odd sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "ipu_models_testing/tiny_model.hpp"
#include "siglip_reference/host_ops.hpp"

namespace siglip_reference {
namespace {

using ipu_models::testing::deterministic_values;

// Fills the matrix with `deterministic_values` keyed by `name`, so distinct names give the
// operands their own data.
Matrix random_matrix(std::size_t rows, std::size_t cols, const char* name) {
  return Matrix(rows, cols, deterministic_values(name, rows * cols));
}

// `ASSERT` ends the check on a size mismatch before any element is indexed.
void expect_near_all(const Matrix& actual, const std::vector<double>& expected, double tolerance) {
  ASSERT_EQ(actual.values.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual.values[i], expected[i], tolerance) << "element " << i;
  }
}

// The weight rows are [1,0], [0,1] and [1,1]. Row (1,2) gives 1+0.5, 2+0 and 3-1; row (-1,3) gives
// -1+0.5, 3+0 and 2-1. Tolerance 0 demands exact results.
TEST(HostOps, LinearByHand) {
  const Matrix x(2, 2, {1, 2, -1, 3});
  const std::vector<float> weight = {1, 0, 0, 1, 1, 1};  // [3, 2]
  const std::vector<float> bias = {0.5f, 0, -1};
  expect_near_all(linear(x, weight, bias), {1.5, 2, 2, -0.5, 3, 1}, 0);
}

// Sizes 7, 13 and 5 are deliberately not powers of two. The expected sums are accumulated in
// double.
TEST(HostOps, LinearMatchesLoops) {
  const std::size_t rows = 7, in = 13, out = 5;
  const Matrix x = random_matrix(rows, in, "x");
  const std::vector<float> weight = deterministic_values("w", out * in);
  const std::vector<float> bias = deterministic_values("b", out);
  std::vector<double> expected;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t o = 0; o < out; ++o) {
      double sum = bias[o];
      for (std::size_t k = 0; k < in; ++k) sum += double(x.at(r, k)) * weight[o * in + k];
      expected.push_back(sum);
    }
  }
  expect_near_all(linear(x, weight, bias), expected, 1e-5);
}

// With 3 inputs and 2 outputs the weight must hold 6 values; 5 must be refused.
TEST(HostOps, LinearRejectsMismatchedWeight) {
  const Matrix x(1, 3);
  const std::vector<float> weight(5), bias(2);
  EXPECT_THROW(linear(x, weight, bias), std::invalid_argument);
}

TEST(HostOps, LayerNormByHand) {
  // Mean 2.5, population variance 1.25: (x - 2.5) / sqrt(1.25) = ±0.4472, ±1.3416.
  const Matrix x(1, 4, {1, 2, 3, 4});
  const std::vector<float> gamma = {1, 1, 2, 1}, beta = {0, 0, 1, 0};
  // The normalised row is ∓1.3416 and ∓0.4472. The third element has gamma 2 and beta 1:
  // 2·0.4472+1 = 1.8944.
  expect_near_all(layer_norm(x, gamma, beta, 0.0f), {-1.3416408, -0.4472136, 1.8944272, 1.3416408}, 1e-6);
  // eps enters under the root: a constant row normalises to beta.
  const Matrix flat(1, 4, {5, 5, 5, 5});
  expect_near_all(layer_norm(flat, gamma, beta, 1e-6f), {0, 0, 1, 0}, 0);
}

TEST(HostOps, GeluTanhValues) {
  struct Case {
    float x;
    double expected;
  };
  // At -6 the tanh form is near zero from below, so the expected value is -0.0, within the 2e-6
  // tolerance.
  for (Case c : {Case{0.0f, 0.0}, Case{1.0f, 0.8411920}, Case{-1.0f, -0.1588080}, Case{3.0f, 2.9963626},
                 Case{-6.0f, -0.0}, Case{0.5f, 0.3457140}}) {
    EXPECT_NEAR(gelu_tanh(c.x), c.expected, 2e-6) << "x = " << c.x;
  }
}

TEST(HostOps, AttentionByHand) {
  // One key: every query gets its value row, whatever the scores.
  const Matrix q(3, 2, {1, 0, -4, 2, 0, 0});
  const Matrix k1(1, 2, {0.3f, -0.7f}), v1(1, 2, {5, -1});
  expect_near_all(attention_head(q, k1, v1), {5, -1, 5, -1, 5, -1}, 1e-6);
  // Two keys, query (1, 0), keys (ln 4 · sqrt 2, 0) and (0, 0): scores ln 4 and 0
  // after the 1/sqrt(2) scale, weights 0.8 and 0.2.
  const Matrix q1(1, 2, {1, 0});
  const Matrix k2(2, 2, {static_cast<float>(std::log(4.0) * std::sqrt(2.0)), 0, 0, 0});
  const Matrix v2(2, 2, {10, 0, 0, 10});
  expect_near_all(attention_head(q1, k2, v2), {8, 2}, 1e-5);
}

// The plain-loop expectation scales by 1/sqrt(width) and subtracts each row's largest score before
// `exp`, then is compared per head.
TEST(HostOps, MultiHeadAttentionMatchesLoops) {
  const std::size_t queries = 12, keys = 16, heads = 2, width = 8;
  const Matrix q = random_matrix(queries, heads * width, "q");
  const Matrix k = random_matrix(keys, heads * width, "k");
  const Matrix v = random_matrix(keys, heads * width, "v");
  const std::vector<Matrix> out = multi_head_attention(q, k, v, heads);
  ASSERT_EQ(out.size(), heads);
  for (std::size_t h = 0; h < heads; ++h) {
    std::vector<double> expected;
    for (std::size_t i = 0; i < queries; ++i) {
      std::vector<double> p(keys);
      double largest = -INFINITY, sum = 0;
      for (std::size_t j = 0; j < keys; ++j) {
        for (std::size_t d = 0; d < width; ++d)
          p[j] += double(q.at(i, h * width + d)) * k.at(j, h * width + d);
        p[j] /= std::sqrt(double(width));
        largest = std::max(largest, p[j]);
      }
      for (double& s : p) sum += (s = std::exp(s - largest));
      for (std::size_t d = 0; d < width; ++d) {
        double o = 0;
        for (std::size_t j = 0; j < keys; ++j) o += p[j] / sum * v.at(j, h * width + d);
        expected.push_back(o);
      }
    }
    expect_near_all(out[h], expected, 1e-5);
  }
  // Merging puts head h at columns [h·width, (h+1)·width): it undoes the split.
  const Matrix merged =
      merge_heads(std::vector<Matrix>{head_columns(q, 0, width), head_columns(q, 1, width)});
  EXPECT_EQ(merged.values, q.values);
}

// Six columns cannot split into four heads, and zero heads is refused too.
TEST(HostOps, AttentionRejectsHeadsThatDoNotDivide) {
  const Matrix q(2, 6);
  EXPECT_THROW(multi_head_attention(q, q, q, 4), std::invalid_argument);
  EXPECT_THROW(multi_head_attention(q, q, q, 0), std::invalid_argument);
}

}  // namespace
}  // namespace siglip_reference
