// The blocked GEMM kernels (gemm_f16, gemm_f16_f8w and gemm_f8, init and
// accumulate, shape in the variant name: _rows_R_inner_I_output_O): C = A x B
// over one inner block with FP32 products and sums, the FP32 running sum kept
// per output block, stored rounded to FP16 in C16 order after every call
// (gemm_f8: f143 operands, the sum scaled by 2^p, rounded stochastically).
#include <array>
#include <cmath>
#include <limits>

#include "emulated_card/execution_error.hpp"
#include "kernel_support.hpp"

namespace emulated_card::kernel_support {
namespace {

// C[r][j] = sum over k (in order) of a[r][k] x b[k][j]: `a` row-major
// rows x inner, `b` row-major inner x output; C row-major. Every sum adds its
// products in k order; the loop runs over the columns innermost, so the
// compiler vectorises it across j without reordering any sum.
std::vector<float> dot_products(const std::vector<float>& a, const std::vector<float>& b, std::uint32_t rows,
                                std::uint32_t inner, std::uint32_t output) {
  std::vector<float> c(std::uint64_t{rows} * output, 0.0f);
  for (std::uint32_t r = 0; r < rows; ++r) {
    const float* row = a.data() + std::uint64_t{r} * inner;
    float* __restrict out = c.data() + std::uint64_t{r} * output;
    for (std::uint32_t k = 0; k < inner; ++k) {
      const float left = row[k];
      const float* __restrict column = b.data() + std::uint64_t{k} * output;
      for (std::uint32_t j = 0; j < output; ++j) out[j] += left * column[j];
    }
  }
  return c;
}

// Gathers values[index(r, k)] into row-major order (`first` x `second`).
template <typename T, typename Index>
std::vector<float> gather(const std::vector<T>& values, std::uint32_t first, std::uint32_t second, Index index,
                          float (*convert)(T)) {
  std::vector<float> out(std::uint64_t{first} * second);
  for (std::uint32_t x = 0; x < first; ++x)
    for (std::uint32_t y = 0; y < second; ++y) out[std::uint64_t{x} * second + y] = convert(values[index(x, y)]);
  return out;
}

float same(float v) { return v; }

// A (rows x inner, A16) times B (inner x output, weight block order), row-major FP32.
std::vector<float> product(const KernelCall& call, std::uint32_t rows, std::uint32_t inner,
                           std::uint32_t output) {
  const std::vector<float> a = read_f16(call, call.operands[1], std::uint64_t{rows} * inner);
  const std::vector<float> b = read_f16(call, call.operands[2], std::uint64_t{inner} * output);
  return dot_products(gather(a, rows, inner, [&](auto r, auto k) { return a16_index(r, k, rows); }, same),
                      gather(b, inner, output, [&](auto k, auto j) { return weight_index(k, j, inner); }, same),
                      rows, inner, output);
}

// value(c) of an f143 code, NaN for 0x80.
float f143(std::uint8_t code) {
  static const std::array<float, 256> table = [] {
    std::array<float, 256> t{};
    for (int c = 0; c < 256; ++c) {
      const int exponent = (c >> 3) & 15, mantissa = c & 7;
      const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -10)
                                            : std::ldexp(1.0f + mantissa / 8.0f, exponent - 8);
      t[c] = (c & 0x80) != 0 ? -magnitude : magnitude;
    }
    t[0x80] = std::numeric_limits<float>::quiet_NaN();
    return t;
  }();
  return table[code];
}

// A (rows x inner, f143 A32) times B (inner x output, f143 C16) times 2^p,
// p the 6-bit two's-complement product scale in $5.
std::vector<float> product_f8(const KernelCall& call, std::uint32_t rows, std::uint32_t inner,
                              std::uint32_t output) {
  const std::vector<std::uint8_t> a = read_bytes(call, call.operands[1], std::uint64_t{rows} * inner);
  const std::vector<std::uint8_t> b = read_bytes(call, call.operands[2], std::uint64_t{inner} * output);
  const int scale = static_cast<std::int8_t>(static_cast<std::uint8_t>((call.operands[3] & 0x3F) << 2)) >> 2;
  std::vector<float> c = dot_products(
      gather(a, rows, inner, [&](auto r, auto k) { return (k / 32) * 32 * std::uint64_t{rows} + r * 32 + k % 32; },
             f143),
      gather(b, inner, output, [&](auto k, auto j) { return weight_index(k, j, inner, 32); }, f143), rows, inner,
      output);
  // Multiplying by the exact power of two rounds as ldexp does.
  const float factor = std::ldexp(1.0f, scale);
  for (float& v : c) v *= factor;
  return c;
}

void gemm(const KernelCall& call, bool accumulate) {
  gemm_block(call, name_parameter(call, "_rows_"), name_parameter(call, "_inner_"),
             name_parameter(call, "_output_"), accumulate);
}

}  // namespace

void gemm_block(const KernelCall& call, std::uint32_t rows, std::uint32_t inner, std::uint32_t output,
                bool accumulate) {
  if (output % 16 != 0)
    execution_fault("kernel {} on tile {}: output columns are not a multiple of 16", call.name, call.tile);
  const bool native_f8 = call.name.starts_with("gemm_f8_");
  if (native_f8 && inner % 32 != 0)
    execution_fault("kernel {} on tile {}: inner dimension is not a multiple of 32", call.name, call.tile);
  std::vector<float> sum = native_f8 ? product_f8(call, rows, inner, output) : product(call, rows, inner, output);
  std::vector<float>& running = call.state.accumulators[call.operands[0]];
  if (accumulate) {
    if (running.size() != sum.size())
      execution_fault("kernel {} on tile {} accumulates into 0x{:x}, which no init of this shape started",
                      call.name, call.tile, call.operands[0]);
    for (std::size_t i = 0; i < sum.size(); ++i) running[i] += sum[i];
  } else {
    running = std::move(sum);
  }
  std::vector<float> block(running.size());
  for (std::uint32_t r = 0; r < rows; ++r)
    for (std::uint32_t j = 0; j < output; ++j)
      block[c16_index(r, j, rows)] = running[std::uint64_t{r} * output + j];
  if (native_f8 && call.state.stochastic_rounding) {
    const std::vector<float> fractions = draw_fractions(call, block.size());
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = round_f16_stochastic(block[i], fractions[i]);
  }
  write_f16(call, call.operands[0], block);
}

void gemm_init(const KernelCall& call) { gemm(call, false); }
void gemm_accumulate(const KernelCall& call) { gemm(call, true); }

}  // namespace emulated_card::kernel_support
