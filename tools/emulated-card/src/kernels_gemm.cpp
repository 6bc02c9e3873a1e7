// The blocked GEMM kernels (gemm_f16 and gemm_f16_f8w, init and accumulate,
// shape in the variant name: _rows_R_inner_I_output_O): C = A x B over one
// inner block with FP32 products and sums, the FP32 running sum kept per
// output block, stored rounded to FP16 in C16 order after every call.
#include "emulated_card/execution_error.hpp"
#include "kernel_support.hpp"

namespace emulated_card::kernel_support {
namespace {

// A (rows x inner, A16) times B (inner x output, C16), row-major FP32.
std::vector<float> product(const KernelCall& call, std::uint32_t rows, std::uint32_t inner,
                           std::uint32_t output) {
  const std::vector<float> a = read_f16(call, call.operands[1], std::uint64_t{rows} * inner);
  const std::vector<float> b = read_f16(call, call.operands[2], std::uint64_t{inner} * output);
  std::vector<float> c(std::uint64_t{rows} * output, 0.0f);
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t j = 0; j < output; ++j) {
      float sum = 0.0f;
      for (std::uint32_t k = 0; k < inner; ++k)
        sum += a[std::uint64_t{r} * inner + k] * b[c16_index(k, j, inner)];
      c[std::uint64_t{r} * output + j] = sum;
    }
  }
  return c;
}

void gemm(const KernelCall& call, bool accumulate) {
  const std::uint32_t rows = name_parameter(call, "_rows_");
  const std::uint32_t inner = name_parameter(call, "_inner_");
  const std::uint32_t output = name_parameter(call, "_output_");
  if (output % 16 != 0)
    execution_fault("kernel {} on tile {}: output columns are not a multiple of 16", call.name, call.tile);
  std::vector<float> sum = product(call, rows, inner, output);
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
  write_f16(call, call.operands[0], block);
}

}  // namespace

void gemm_init(const KernelCall& call) { gemm(call, false); }
void gemm_accumulate(const KernelCall& call) { gemm(call, true); }

}  // namespace emulated_card::kernel_support
