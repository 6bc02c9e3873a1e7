// The native kernels against the meanings of device/KERNELS.md on small
// hand-computed blocks.
#include "emulated_card/kernels.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "emulated_card/execution_error.hpp"
#include "execution_fixture.hpp"
#include "kernel_support.hpp"

namespace emulated_card {
namespace {

using test::read_halves;
using test::write_halves;

// Each test gets a new fixture, so memory and kernel state start empty. run looks a kernel up by
// name and calls it on them with the eight operand words. An unknown name fails the test, and
// because ASSERT_NE only returns from run, the call is skipped.
struct Kernels : ::testing::Test {
  void run(std::string_view name, std::array<std::uint32_t, 8> operands) {
    const NativeKernel* kernel = find_kernel(name);
    ASSERT_NE(kernel, nullptr) << name;
    (*kernel)(KernelCall{memory, state, 7, operands, name});
  }
  TileMemory memory;
  KernelState state;
};

using kernel_support::c16_index;
using kernel_support::weight_index;

// Entry (r, j) of the product is (r + 1) x j from k = 0 plus 15 x 0.5 x 1 from the other rows, so
// (r + 1) x j + 7.5. The accumulate adds the same product again and doubles it. For r = 1, j = 3:
// 2 x 3 + 7.5 = 13.5, stored as 27.
TEST_F(Kernels, GemmInitThenAccumulateSumsInFp32AndStoresC16) {
  // A: 2 x 16 with A[r][k] = r + 1 when k == 0 else 0.5; B: 16 x 32 with B[k][j] = j when k == 0 else 1.
  std::vector<float> a(32, 0.5f), b(16 * 32, 1.0f);
  // With 16 columns A is a single A16 panel, so plain row-major indexes work: 0 and 16 are column
  // 0 of rows 0 and 1.
  a[0] = 1, a[16] = 2;
  for (std::size_t j = 0; j < 32; ++j) b[weight_index(0, j, 16)] = static_cast<float>(j);
  write_halves(memory, 0x60000, a);
  write_halves(memory, 0x61000, b);
  const std::string init = "gemm_f16_init_rows_2_inner_16_output_32";
  run(init, {0x62000, 0x60000, 0x61000});
  run("gemm_f16_accumulate_rows_2_inner_16_output_32", {0x62000, 0x60000, 0x61000});
  const std::vector<float> c = read_halves(memory, 0x62000, 64);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t j = 0; j < 32; ++j)
      EXPECT_EQ(c[c16_index(r, j, 2)], 2 * ((r + 1.0f) * j + 7.5f)) << r << "," << j;
}

// The fixture's fresh state has run no init, so the accumulate kernel must throw.
TEST_F(Kernels, AccumulateWithoutInitStopsTheCard) {
  EXPECT_THROW(run("gemm_f16_f8w_accumulate_rows_1_inner_16_output_16", {0x62000, 0x60000, 0x61000}),
               ExecutionError);
}

TEST_F(Kernels, RowwiseMeanings) {
  // A 2 x 16 C16 block holding r * 16 + c, bias c / 2 (both in the C16 row order).
  std::vector<float> block(32), bias(16);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t c = 0; c < 16; ++c) block[c16_index(r, c, 2)] = static_cast<float>(r * 16 + c);
  for (std::size_t c = 0; c < 16; ++c) bias[c16_index(0, c, 1)] = static_cast<float>(c) / 2;
  write_halves(memory, 0x60000, block);
  write_halves(memory, 0x61000, bias);
  // Sixteen columns make one A16 panel, so the relayout gives row-major order and element i holds
  // i.
  run("relayout_f16_c16_to_a16", {0x63000, 0x60000, 0x60000, 2, 1});
  const std::vector<float> rows = read_halves(memory, 0x63000, 32);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(rows[i], static_cast<float>(i));
  // The bias is added in place, since the destination and source are both 0x60000. Element (1, 4)
  // goes from 20 to 20 + 4 / 2.
  run("add_bias_f16_c16", {0x60000, 0x60000, 0x61000, 2, (1u << 16), 2});
  EXPECT_EQ(read_halves(memory, 0x60000, 32)[c16_index(1, 4, 2)], 20 + 2);
  run("gelu_f16_c16_to_a16", {0x64000, 0x60000, 0x60000, 2, (1u << 16), 2});
  // The GELU reads the biased block. Element (0, 0) is 0 + 0, and GELU of 0 is 0. Element (0, 1)
  // is 1 + 0.5 = 1.5, checked against the tanh form, where 3.375 = 1.5^3.
  EXPECT_EQ(read_halves(memory, 0x64000, 1)[0], 0.0f);
  EXPECT_NEAR(read_halves(memory, 0x64000, 2)[1],
              1.5f * 0.5f * (1 + std::tanh(0.7978845608f * (1.5f + 0.044715f * 3.375f))), 1e-3);
}

TEST_F(Kernels, LayerNormWithResidualStoresTheSumAndNormalises) {
  write_halves(memory, 0x60000, {1, 2, 3, 4});              // input
  write_halves(memory, 0x61000, {1, 2, 3, 4});              // residual
  write_halves(memory, 0x62000, {1, 1, 2, 2, 0, 0, 1, 1});  // weight row, bias row
  run("add_layer_norm_affine_f16", {0x63000, 0x60000, 0x61000, 0x62000, 1, 4, 0});
  // The residual sum is written back over the input as well as being normalised.
  EXPECT_EQ(read_halves(memory, 0x60000, 4), (std::vector<float>{2, 4, 6, 8}));
  const std::vector<float> y = read_halves(memory, 0x63000, 4);
  const float s = 1 / std::sqrt(5.0f);  // the sums 2, 4, 6, 8 deviate by -3, -1, 1, 3; variance 5
  EXPECT_NEAR(y[0], -3 * s, 1e-3);
  EXPECT_NEAR(y[1], -1 * s, 1e-3);
  // The last two elements take weight 2 and bias 1: 2 x 1 x s + 1 and 2 x 3 x s + 1.
  EXPECT_NEAR(y[2], 2 * s + 1, 1e-3);
  EXPECT_NEAR(y[3], 6 * s + 1, 1e-3);
}

TEST_F(Kernels, FiniteCheckNamesTheFirstNonFiniteElementPerWorker) {
  std::vector<float> shard(13, 1.0f);  // six ranges of three elements
  shard[4] = INFINITY, shard[5] = NAN, shard[12] = -INFINITY;
  write_halves(memory, 0x60000, shard);
  run("check_finite_f16", {0x61000, 0x60000, 13});
  std::vector<std::uint32_t> words;
  for (std::uint32_t w = 0; w < 6; ++w) words.push_back(memory.read_word(0x61000 + 4 * w));
  // Each word holds one plus the index of its range's first non-finite element, or 0 when there is
  // none. Range 1 (elements 3 to 5) meets the infinity at 4 before the NaN at 5, so it stores 5.
  // Range 4 holds only element 12 and stores 13. Range 5 has no elements.
  EXPECT_EQ(words, (std::vector<std::uint32_t>{0, 5, 0, 0, 13, 0}));
}

TEST_F(Kernels, Fp8ExpansionScalesF143Codes) {
  const std::vector<std::uint8_t> codes{0x40, 0xC4, 0x01, 0x7F, 0x80, 0x00};
  memory.write(0x60000, codes);
  run("__runCodelet_ExpandF8F143ToF16", {0x61000, 0x60000, 0x60000, 6, 0xFF});  // scale -1
  const std::vector<float> v = read_halves(memory, 0x61000, 6);
  EXPECT_EQ(v[0], 0.5f);      // 2^0 x 2^-1
  EXPECT_EQ(v[1], -0.75f);    // -(1.5) x 2^-1
  EXPECT_EQ(v[2], 0x1p-11f);  // subnormal 2^-10 x 2^-1
  // 0x7F expands to 240, the value the quantiser tests map to 0x7F, and the scale halves it.
  EXPECT_EQ(v[3], 120.0f);
  EXPECT_TRUE(std::isnan(v[4]));
  EXPECT_EQ(v[5], 0.0f);
}

// A name that extends a registered base with an underscore suffix resolves to that base's kernel.
// add_f16x, which only shares a prefix with add_f16, finds nothing.
TEST(KernelLookup, VariantsFindTheirLongestBaseAndUnknownNamesNothing) {
  EXPECT_NE(find_kernel("add_f16_q1"), nullptr);
  EXPECT_EQ(find_kernel("gemm_f16_f8w_init_rows_1_inner_16_output_16"), find_kernel("gemm_f16_f8w_init"));
  EXPECT_EQ(find_kernel("gemm_f8_init_rows_1_inner_32_output_16"), find_kernel("gemm_f8_init"));
  EXPECT_EQ(find_kernel("attention_qkv_init_small_rows"), nullptr);
  EXPECT_EQ(find_kernel("add_f16x"), nullptr);
}

}  // namespace
}  // namespace emulated_card
