// Row-wise kernels: bias add on C16 blocks, GeLU and the plain C16 to A16
// relayout, and the affine LayerNorm (with the residual add in front).
#include <cmath>

#include "emulated_card/execution_error.hpp"
#include "ipu_common/half.hpp"
#include "kernel_support.hpp"

namespace emulated_card::kernel_support {
namespace {

// rows and columns of a C16 block from ($5 rows, $6 panels << 16 | ...).
std::pair<std::uint32_t, std::uint32_t> c16_shape(const KernelCall& call) {
  // Rows come from operand 3; columns are the panel count in the upper 16 bits of operand 4 times
  // 16, so an operand 4 of 0x00030000 gives 3 panels and 48 columns.
  return {call.operands[3], (call.operands[4] >> 16) * 16};
}

// C16 block to A16 values through `f` (the two share the panel order).
template <typename F>
void c16_to_a16(const KernelCall& call, std::uint32_t rows, std::uint32_t columns, F f) {
  // Reads rows × columns half values from operand 1, passes each through f, moves it from its C16
  // index to its A16 index, and writes the result to operand 0.
  const std::vector<float> block = read_f16(call, call.operands[1], std::uint64_t{rows} * columns);
  std::vector<float> out(block.size());
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t c = 0; c < columns; ++c)
      out[a16_index(r, c, rows)] = f(block[c16_index(r, c, rows)]);
  write_f16(call, call.operands[0], out);
}

// y = (x - mean) / sqrt(variance + epsilon) x weight + bias per row, FP32.
void normalise(const KernelCall& call, std::uint32_t output, const std::vector<float>& x_a16,
               std::uint32_t parameters, std::uint32_t rows, std::uint32_t columns,
               std::uint32_t epsilon_word) {
  // Holds 2 × columns values: the weights p[0..columns) and then the biases p[columns..2·columns).
  const std::vector<float> p = read_f16(call, parameters, 2 * std::uint64_t{columns});
  // Epsilon is a fixed-point word with 30 fraction bits, so a word of 1u << 30 gives 1.0 and a
  // word of 1 gives about 9.3e-10.
  const float epsilon = static_cast<float>(epsilon_word) / static_cast<float>(1u << 30);
  // The statistics need each row's values next to each other, so the A16 input is first put into
  // row-major order.
  const std::vector<float> x = a16_to_row_major(x_a16, rows, columns);
  std::vector<float> y(x.size());
  for (std::uint32_t r = 0; r < rows; ++r) {
    const float* row = x.data() + std::uint64_t{r} * columns;
    float mean = 0.0f;
    for (std::uint32_t c = 0; c < columns; ++c) mean += row[c];
    mean /= static_cast<float>(columns);
    float variance = 0.0f;
    for (std::uint32_t c = 0; c < columns; ++c) variance += (row[c] - mean) * (row[c] - mean);
    // Divides by the column count, so this is the population variance and not the sample variance.
    variance /= static_cast<float>(columns);
    const float scale = 1.0f / std::sqrt(variance + epsilon);
    for (std::uint32_t c = 0; c < columns; ++c)
      y[std::uint64_t{r} * columns + c] = (row[c] - mean) * scale * p[c] + p[columns + c];
  }
  // Converts the result back to A16 before the half-precision write, so the output has the same
  // layout as the input.
  write_f16(call, output, row_major_to_a16(y, rows, columns));
}

}  // namespace

std::vector<float> a16_to_row_major(const std::vector<float>& a16, std::uint32_t rows, std::uint32_t columns) {
  if (columns <= 16) return a16;  // one panel: already row after row (16-value rows when full)
  std::vector<float> out(a16.size());
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t c = 0; c < columns; ++c) out[std::uint64_t{r} * columns + c] = a16[a16_index(r, c, rows)];
  return out;
}

// Does the reverse of a16_to_row_major; when there are 16 columns or fewer, the two layouts match
// and the input is returned unchanged.
std::vector<float> row_major_to_a16(const std::vector<float>& values, std::uint32_t rows, std::uint32_t columns) {
  if (columns <= 16) return values;
  std::vector<float> out(values.size());
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t c = 0; c < columns; ++c) out[a16_index(r, c, rows)] = values[std::uint64_t{r} * columns + c];
  return out;
}

void add_bias_f16_c16(const KernelCall& call) {
  const auto [rows, columns] = c16_shape(call);
  std::vector<float> block = read_f16(call, call.operands[1], std::uint64_t{rows} * columns);
  const std::vector<float> bias = read_f16(call, call.operands[2], columns);
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t c = 0; c < columns; ++c) block[c16_index(r, c, rows)] += bias[c16_index(0, c, 1)];
  write_f16(call, call.operands[0], block);
}

void gelu_f16_c16_to_a16(const KernelCall& call) {
  const auto [rows, columns] = c16_shape(call);
  // k = sqrt(2/π) ≈ 0.798, the constant of the tanh approximation of GeLU.
  const float k = std::sqrt(2.0f / static_cast<float>(M_PI));
  c16_to_a16(call, rows, columns,
             [k](float x) { return 0.5f * x * (1.0f + std::tanh(k * (x + 0.044715f * x * x * x))); });
}

void relayout_f16_c16_to_a16(const KernelCall& call) {
  // Unlike c16_shape, this takes operand 4 as the panel count itself, with no shift.
  c16_to_a16(call, call.operands[3], call.operands[4] * 16, [](float x) { return x; });
}

void layer_norm_affine_f16(const KernelCall& call) {
  const std::uint32_t rows = call.operands[3], columns = call.operands[4];
  // Reads the input from operand 1, the weights and biases from operand 2, and the epsilon word
  // from operand 5.
  normalise(call, call.operands[0], read_f16(call, call.operands[1], std::uint64_t{rows} * columns),
            call.operands[2], rows, columns, call.operands[5]);
}

void add_layer_norm_affine_f16(const KernelCall& call) {
  const std::uint32_t rows = call.operands[4], columns = call.operands[5];
  std::vector<float> x = read_f16(call, call.operands[1], std::uint64_t{rows} * columns);
  const std::vector<float> residual = read_f16(call, call.operands[2], x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    // Rounds each sum to half precision and back, so normalise works on exactly the values written
    // back to operand 1.
    x[i] = f16_to_f32(ipu_common::f32_to_f16_bits(x[i] + residual[i]));
  }
  // Overwrites the input block in place, so operand 1 holds x + residual after the call.
  write_f16(call, call.operands[1], x);
  normalise(call, call.operands[0], x, call.operands[3], rows, columns, call.operands[6]);
}

}  // namespace emulated_card::kernel_support
