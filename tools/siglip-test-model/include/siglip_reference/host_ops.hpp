// The FP32 host operations the reference vision tower is made of: a dense
// row-major matrix, linear layers (matrix products through the system BLAS),
// LayerNorm, the tanh GeLU, softmax attention of one head and the splitting
// and merging of attention heads. Written for clarity: each function does one
// step of the network the way the model defines it, and the reference
// activation file is computed from them.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace siglip_reference {

// A rows x cols matrix of floats, row-major.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> values;

  Matrix() = default;
  Matrix(std::size_t rows, std::size_t cols) : rows(rows), cols(cols), values(rows * cols, 0.0f) {}
  Matrix(std::size_t rows, std::size_t cols, std::vector<float> values);  // values.size() == rows * cols

  float& at(std::size_t r, std::size_t c) { return values[r * cols + c]; }
  float at(std::size_t r, std::size_t c) const { return values[r * cols + c]; }
  std::span<const float> row(std::size_t r) const { return std::span(values).subspan(r * cols, cols); }
};

// y = x · Wᵀ + b for a weight stored as [out, in] (the model's layout) and a
// bias of `out` values; `in` is x.cols. Throws std::invalid_argument when the
// sizes disagree.
Matrix linear(const Matrix& x, std::span<const float> weight, std::span<const float> bias);

// Per row: (x − mean) / sqrt(variance + eps) · gamma + beta, with the
// population variance (divided by the column count) of two passes.
Matrix layer_norm(const Matrix& x, std::span<const float> gamma, std::span<const float> beta, float eps);

// 0.5 x (1 + tanh(sqrt(2/π) (x + 0.044715 x³))): the tanh form SigLIP uses.
float gelu_tanh(float x);
Matrix gelu(Matrix x);

// into += other, element by element (same shape).
void add_in_place(Matrix& into, const Matrix& other);

// The columns [head · width, (head + 1) · width) of x.
Matrix head_columns(const Matrix& x, std::size_t head, std::size_t width);

// max(x, 0), element by element (a test fault's stand-in for the GeLU).
Matrix relu(Matrix x);

// One head of scaled dot-product attention: softmax(q kᵀ / sqrt(d)) v, d the
// head width (q.cols), the softmax taken per query row over all key rows.
// Without `scaled` the logits are not divided by sqrt(d) (a test fault).
Matrix attention_head(const Matrix& q, const Matrix& k, const Matrix& v, bool scaled = true);

// Multi-head attention over projected q, k and v (all `heads` x d columns):
// the output of each head, [q.rows, d] each, head by head.
std::vector<Matrix> multi_head_attention(const Matrix& q, const Matrix& k, const Matrix& v, std::size_t heads,
                                         bool scaled = true);

// The heads side by side: row t holds head 0's row t, then head 1's, ...
Matrix merge_heads(std::span<const Matrix> heads);

}  // namespace siglip_reference
