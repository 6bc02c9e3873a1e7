// FP32 host operations of the reference vision tower; the matrix products go
// through the system BLAS (cblas_sgemm).
#include "siglip_reference/host_ops.hpp"

#include <cblas.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace siglip_reference {
namespace {

// cblas takes int sizes. The check comes before the cast, so a size above 2³¹ − 1 throws instead
// of wrapping to a negative or small int.
int blas_size(std::size_t n) {
  if (n > 0x7fffffff) throw std::invalid_argument(fmt::format("matrix size {} is too large for BLAS", n));
  return static_cast<int>(n);
}

// c = a · bᵀ (transpose_b) or a · b, a [m, k] row-major, c [m, n].
void gemm(const float* a, const float* b, float* c, std::size_t m, std::size_t n, std::size_t k,
          bool transpose_b) {
  // An empty output needs no product. The leading dimensions below are kept at least 1, because
  // BLAS rejects 0 even when k is 0.
  if (m == 0 || n == 0) return;
  // Row-major: b is [n, k] when transposed (leading dimension k) and [k, n] otherwise (leading
  // dimension n); beta 0 overwrites c.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, transpose_b ? CblasTrans : CblasNoTrans, blas_size(m),
              blas_size(n), blas_size(k), 1.0f, a, blas_size(std::max<std::size_t>(k, 1)), b,
              blas_size(std::max<std::size_t>(transpose_b ? k : n, 1)), 0.0f, c, blas_size(n));
}

void require(bool condition, std::string_view what) {
  if (!condition) throw std::invalid_argument(std::string(what));
}

}  // namespace

Matrix::Matrix(std::size_t rows, std::size_t cols, std::vector<float> values)
    : rows(rows), cols(cols), values(std::move(values)) {
  // `this->values` is checked because the parameter `values` has been moved from.
  require(this->values.size() == rows * cols, "matrix values do not match its shape");
}

Matrix linear(const Matrix& x, std::span<const float> weight, std::span<const float> bias) {
  // The output width comes from the bias length: x [4, 128] with 256 bias values needs 256 · 128 =
  // 32768 weight values.
  const std::size_t out = bias.size();
  require(weight.size() == out * x.cols, "linear weight does not match its input and bias");
  Matrix y(x.rows, out);
  // transpose_b is set because the weight is stored [out, in], so x · Wᵀ needs its transpose.
  gemm(x.values.data(), weight.data(), y.values.data(), x.rows, out, x.cols, true);
  for (std::size_t r = 0; r < y.rows; ++r) {
    for (std::size_t c = 0; c < out; ++c) y.at(r, c) += bias[c];
  }
  return y;
}

Matrix layer_norm(const Matrix& x, std::span<const float> gamma, std::span<const float> beta, float eps) {
  require(gamma.size() == x.cols && beta.size() == x.cols, "LayerNorm parameters do not match the columns");
  Matrix y(x.rows, x.cols);
  for (std::size_t r = 0; r < x.rows; ++r) {
    std::span<const float> row = x.row(r);
    // Sums are kept in double. Example: row [1, 3] gives mean 2 and variance 1, so the outputs are
    // about −1 and 1 before gamma and beta.
    double mean = 0.0;
    for (float v : row) mean += v;
    mean /= static_cast<double>(x.cols);
    double variance = 0.0;
    for (float v : row) variance += (v - mean) * (v - mean);
    variance /= static_cast<double>(x.cols);
    const double inverse = 1.0 / std::sqrt(variance + static_cast<double>(eps));
    for (std::size_t c = 0; c < x.cols; ++c) {
      y.at(r, c) = static_cast<float>((row[c] - mean) * inverse * gamma[c] + beta[c]);
    }
  }
  return y;
}

float gelu_tanh(float x) {
  // k ≈ 0.79788. Example: x = 1 gives tanh(0.79788 · 1.044715) ≈ 0.683, so the result is ≈ 0.841;
  // x = 0 gives 0.
  const float k = std::sqrt(2.0f / std::numbers::pi_v<float>);
  return 0.5f * x * (1.0f + std::tanh(k * (x + 0.044715f * x * x * x)));
}

Matrix gelu(Matrix x) {
  // Works on its by-value parameter and returns it, so no second buffer is allocated here.
  for (float& v : x.values) v = gelu_tanh(v);
  return x;
}

Matrix relu(Matrix x) {
  for (float& v : x.values) v = std::max(v, 0.0f);
  return x;
}

void add_in_place(Matrix& into, const Matrix& other) {
  // Shapes must match exactly; there is no broadcasting.
  require(into.rows == other.rows && into.cols == other.cols, "added matrices differ in shape");
  for (std::size_t i = 0; i < into.values.size(); ++i) into.values[i] += other.values[i];
}

Matrix head_columns(const Matrix& x, std::size_t head, std::size_t width) {
  // With x.cols 128 and width 64, only heads 0 and 1 pass.
  require((head + 1) * width <= x.cols, "attention head lies outside the matrix");
  Matrix y(x.rows, width);
  for (std::size_t r = 0; r < x.rows; ++r) {
    std::copy_n(x.row(r).begin() + static_cast<std::ptrdiff_t>(head * width), width,
                y.values.begin() + static_cast<std::ptrdiff_t>(r * width));
  }
  return y;
}

Matrix attention_head(const Matrix& q, const Matrix& k, const Matrix& v, bool scaled) {
  // k.rows > 0 gives every softmax row at least one key, so its sum is not zero. q.rows may be 0,
  // which gives an empty result.
  require(q.cols == k.cols && k.rows == v.rows && k.rows > 0, "attention operands do not match");
  Matrix scores(q.rows, k.rows);
  gemm(q.values.data(), k.values.data(), scores.values.data(), q.rows, k.rows, q.cols, true);
  // A head width of 64 gives scale 0.125.
  const float scale = scaled ? 1.0f / std::sqrt(static_cast<float>(q.cols)) : 1.0f;
  for (std::size_t r = 0; r < scores.rows; ++r) {
    float* row = scores.values.data() + r * scores.cols;
    // Subtracting the row's largest scaled logit keeps every exponent ≤ 0, so exp cannot overflow
    // and the sum is at least 1. Example: scaled logits [2, 1] become exp(0) = 1 and exp(−1) ≈
    // 0.368, which normalise to ≈ 0.731 and 0.269.
    float largest = -INFINITY;
    for (std::size_t j = 0; j < scores.cols; ++j) largest = std::max(largest, row[j] * scale);
    double sum = 0.0;
    for (std::size_t j = 0; j < scores.cols; ++j) {
      row[j] = std::exp(row[j] * scale - largest);
      sum += row[j];
    }
    for (std::size_t j = 0; j < scores.cols; ++j) row[j] = static_cast<float>(row[j] / sum);
  }
  Matrix out(q.rows, v.cols);
  // The probabilities [q.rows, k.rows] times v [k.rows, v.cols] need no transpose.
  gemm(scores.values.data(), v.values.data(), out.values.data(), q.rows, v.cols, k.rows, false);
  return out;
}

std::vector<Matrix> multi_head_attention(const Matrix& q, const Matrix& k, const Matrix& v, std::size_t heads,
                                         bool scaled) {
  // All three must have the same width so each head takes the same column slice; 1152 columns over
  // 16 heads gives width 72.
  require(heads > 0 && q.cols % heads == 0 && k.cols == q.cols && v.cols == q.cols,
          "attention heads must divide the projected width");
  const std::size_t width = q.cols / heads;
  std::vector<Matrix> outputs;
  for (std::size_t h = 0; h < heads; ++h) {
    outputs.push_back(attention_head(head_columns(q, h, width), head_columns(k, h, width),
                                     head_columns(v, h, width), scaled));
  }
  return outputs;
}

Matrix merge_heads(std::span<const Matrix> heads) {
  require(!heads.empty(), "no attention heads to merge");
  // The shape comes from head 0, and every other head must match it.
  const std::size_t rows = heads[0].rows, width = heads[0].cols;
  Matrix y(rows, width * heads.size());
  for (std::size_t h = 0; h < heads.size(); ++h) {
    require(heads[h].rows == rows && heads[h].cols == width, "attention heads differ in shape");
    for (std::size_t r = 0; r < rows; ++r) {
      // Head h fills columns [h · width, (h + 1) · width) of each row, the inverse of
      // head_columns.
      std::copy_n(heads[h].row(r).begin(), width,
                  y.values.begin() + static_cast<std::ptrdiff_t>(r * y.cols + h * width));
    }
  }
  return y;
}

}  // namespace siglip_reference
