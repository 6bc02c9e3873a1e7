// The FP8 quantisers, the native FP8 GEMM, the row reblocking copies and
// the A16 panel order of the GEMM's left operand, on small hand-computed
// blocks.
#include <gtest/gtest.h>

#include <cmath>

#include "emulated_card/execution_error.hpp"
#include "emulated_card/kernels.hpp"
#include "execution_fixture.hpp"
#include "kernel_support.hpp"

namespace emulated_card {
namespace {

using test::read_halves;
using test::write_halves;

struct Fp8Kernels : ::testing::Test {
  void run(std::string_view name, std::array<std::uint32_t, 8> operands) {
    const NativeKernel* kernel = find_kernel(name);
    ASSERT_NE(kernel, nullptr) << name;
    (*kernel)(KernelCall{memory, state, 7, operands, name});
  }
  std::vector<std::uint8_t> bytes(std::uint32_t address, std::size_t n) {
    std::vector<std::uint8_t> out(n);
    memory.read(address, out);
    return out;
  }
  TileMemory memory;
  KernelState state;
};

// Index in an A16 block of `rows` rows.
std::size_t panel16(std::size_t row, std::size_t column, std::size_t rows) {
  return (column / 16) * 16 * rows + row * 16 + column % 16;
}

struct QuantizeCase {
  float x;
  int scale;
  std::uint8_t code;
};

TEST_F(Fp8Kernels, QuantizeToNearestEvenMatchesTheF143Table) {
  state.stochastic_rounding = false;
  const std::vector<QuantizeCase> cases{
      {1.0f, 0, 0x40},        {-1.5f, 0, 0xC4},     {0.5f, -1, 0x40},        {240.0f, 0, 0x7F},
      {1000.0f, 0, 0x7F},     {-65504.0f, 0, 0xFF}, {NAN, 0, 0x80},          {0x1p-10f, 0, 0x01},
      {0x1p-11f, 0, 0x00},    {0x1.8p-11f, 0, 0x01}, {0x1p-12f, 0, 0x00},    {-0.0f, 0, 0x00},
      {1.0625f, 0, 0x40},     {1.1875f, 0, 0x42},   {3.0f, 2, 0x3C},         {248.0f, 0, 0x7F},
      {0x1.1p-7f, 0, 0x08},   {7.0f * 0x1p-10f, 0, 0x07},
  };
  // One 1 x 32 block per case, the case in column 0 and ones elsewhere.
  for (const QuantizeCase& c : cases) {
    std::vector<float> row(32, 1.0f);
    row[0] = c.x;
    write_halves(memory, 0x60000, row);
    run("quantize_a16_to_a32_f143", {0x61000, 0x60000, 0x60000, 1, 32, static_cast<std::uint8_t>(c.scale)});
    EXPECT_EQ(bytes(0x61000, 1)[0], c.code) << c.x << " scale " << c.scale;
  }
}

TEST_F(Fp8Kernels, QuantizeWritesA32PanelsFromA16Input) {
  state.stochastic_rounding = false;
  // 2 x 64: value (r, c) = r * 64 + c in FP16 A16 order, scale 2 (codes of value / 4).
  std::vector<float> a16(128);
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t c = 0; c < 64; ++c) a16[panel16(r, c, 2)] = static_cast<float>(r * 64 + c);
  write_halves(memory, 0x60000, a16);
  run("__runCodelet_QuantizeA16ToA32F143", {0x61000, 0x60000, 0x60000, 2, 64, 2});
  const std::vector<std::uint8_t> codes = bytes(0x61000, 128);
  // (1, 40) = 104 -> 26 = 2^4 x 1.625: E 12, M 5; at panel 1, row 1, column 8.
  EXPECT_EQ(codes[32 * 2 + 32 + 8], (12 << 3) | 5);
  // (0, 1) = 1 -> 0.25 = 2^-2: E 6, M 0.
  EXPECT_EQ(codes[1], 6 << 3);
}

TEST_F(Fp8Kernels, StochasticQuantizeStaysWithinOneStepAndFollowsTheSeed) {
  std::vector<float> row(6 * 32, 1.1f);  // between the codes of 1.0 and 1.125
  write_halves(memory, 0x60000, row);
  state.prng_seed_base = 16;
  run("quantize_a16_to_a32_f143", {0x61000, 0x60000, 0x60000, 6, 32, 0});
  const std::vector<std::uint8_t> first = bytes(0x61000, row.size());
  std::size_t up = 0;
  for (std::uint8_t code : first) {
    ASSERT_TRUE(code == 0x40 || code == 0x41) << int(code);
    up += code == 0x41;
  }
  EXPECT_GT(up, 100u);  // about 80 % round up
  EXPECT_LT(up, 190u);
  KernelState again;
  again.prng_seed_base = 16;
  (*find_kernel("quantize_a16_to_a32_f143"))(
      KernelCall{memory, again, 7, {0x62000, 0x60000, 0x60000, 6, 32, 0}, "quantize_a16_to_a32_f143"});
  EXPECT_EQ(bytes(0x62000, row.size()), first);
}

TEST_F(Fp8Kernels, QuantizeReblockPlacesTheCopiedRowsOfEveryPanel) {
  state.stochastic_rounding = false;
  // Source: 3 rows x 64 columns A16 from row 1 on (pointer at row 1): value = r * 100 + c / 8 ...
  // kept small: value (r, c) = r + 1 (exact codes), copy 2 rows to destination row 1 of a 4-row block.
  std::vector<float> source(3 * 64);
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t c = 0; c < 64; ++c) source[panel16(r, c, 3)] = static_cast<float>(r + 1) * (c < 32 ? 1 : 2);
  write_halves(memory, 0x60000, source);
  memory.write(0x61000, std::vector<std::uint8_t>(4 * 64, 0xAA));
  const std::uint32_t scale = 1;  // codes of value / 2
  run("quantize_reblock_a16_to_a32_f143",
      {0x61000, 0x60000 + 32, 0x60000 + 32, 3 | (4 << 10), 1 << 10, 2 | (scale << 10) | (2 << 16)});
  const std::vector<std::uint8_t> codes = bytes(0x61000, 4 * 64);
  EXPECT_EQ(codes[0], 0xAA);             // row 0 untouched
  EXPECT_EQ(codes[32 + 5], 0x40);        // panel 0, row 1 <- source row 1 (2 / 2 = 1)
  EXPECT_EQ(codes[64 + 31], 0x44);       // panel 0, row 2 <- source row 2 (3 / 2 = 1.5)
  EXPECT_EQ(codes[128 + 32 + 0], 0x48);  // panel 1, row 1 <- 4 / 2 = 2
  EXPECT_EQ(codes[128 + 96], 0xAA);      // panel 1, row 3 untouched
}

TEST_F(Fp8Kernels, NativeGemmScalesTheFp32SumAndRounds) {
  state.stochastic_rounding = false;
  // A: 1 x 32 codes of 1.0 (0x40); B: 32 x 16 codes 1.5 (0x44) in column 0, else 1.0 (native FP8
  // weight block order); p = -3.
  memory.write(0x60000, std::vector<std::uint8_t>(32, 0x40));
  std::vector<std::uint8_t> b(32 * 16, 0x40);
  for (std::size_t k = 0; k < 32; ++k) b[kernel_support::weight_index(k, 0, 32, 32)] = 0x44;
  memory.write(0x61000, b);
  run("gemm_f8_init_rows_1_inner_32_output_16", {0x62000, 0x60000, 0x61000, 0x3D});
  std::vector<float> c = read_halves(memory, 0x62000, 16);
  EXPECT_EQ(c[0], 48.0f / 8);
  EXPECT_EQ(c[1], 32.0f / 8);
  run("gemm_f8_accumulate_rows_1_inner_32_output_16", {0x62000, 0x60000, 0x61000, 0x01});  // p = 1
  c = read_halves(memory, 0x62000, 16);
  EXPECT_EQ(c[0], 6.0f + 96.0f);
}

TEST_F(Fp8Kernels, StochasticGemmOutputIsOneOfTheTwoNeighbours) {
  // Sum 32 x 1.0 x value(0x01) = 32 x 2^-10 = 2^-5, times 2^p with p = 0, plus
  // the accumulate of a second block: a value off the FP16 grid needs one.
  memory.write(0x60000, std::vector<std::uint8_t>(32, 0x40));
  std::vector<std::uint8_t> b(32 * 16, 0x40);
  memory.write(0x61000, b);
  state.prng_seed_base = 8;
  run("gemm_f8_init_rows_1_inner_32_output_16", {0x62000, 0x60000, 0x61000, 0});
  b.assign(b.size(), 0x01);
  memory.write(0x61000, b);
  run("gemm_f8_accumulate_rows_1_inner_32_output_16", {0x62000, 0x60000, 0x61000, 0x3C});  // p = -4
  // 32 + 2^-9: FP16 spacing at 32 is 2^-5, so 32 or 32.03125.
  for (float v : read_halves(memory, 0x62000, 16)) EXPECT_TRUE(v == 32.0f || v == 32.03125f) << v;
}

TEST_F(Fp8Kernels, ReblockCopiesRowsPanelByPanel) {
  // Source 4 rows x 32 columns (A16, or C16 with its rows in the interleave
  // order), value (r, c) = r * 32 + c; copy rows 1..2 (pointer at row 1)
  // into rows 0..1 of a 3-row A16 destination.
  for (const bool c16 : {false, true}) {
    const std::string name = c16 ? "reblock_f16_c16_to_a16" : "reblock_f16_a16_to_a16";
    std::vector<float> source(128);
    for (std::size_t r = 0; r < 4; ++r)
      for (std::size_t c = 0; c < 32; ++c)
        source[c16 ? kernel_support::c16_index(r, c, 4) : panel16(r, c, 4)] = static_cast<float>(r * 32 + c);
    write_halves(memory, 0x60000, source);
    write_halves(memory, 0x61000, std::vector<float>(96, -1.0f));
    run(name, {0x61000, 0x60000 + 32, 0x60000 + 32, 4 | (3 << 10), 0, 2 + 2 * 65536});
    const std::vector<float> out = read_halves(memory, 0x61000, 96);
    EXPECT_EQ(out[panel16(0, 3, 3)], 32 + 3) << name;
    EXPECT_EQ(out[panel16(0, 8, 3)], 32 + 8) << name;
    EXPECT_EQ(out[panel16(1, 20, 3)], 64 + 20) << name;
    EXPECT_EQ(out[panel16(2, 20, 3)], -1.0f) << name;
  }
  EXPECT_THROW(run("reblock_f16_a16_to_a16", {0x61000, 0x60000, 0x60000, 4 | (3 << 10), 2 << 10, 2 + 65536}),
               ExecutionError);
}

TEST_F(Fp8Kernels, GemmReadsItsLeftBlockInA16Panels) {
  // A: 2 x 32 A16 with A[r][k] = 1 for k == 16 + r, else 0; B: 32 x 16 with B[k][j] = k.
  std::vector<float> a(64, 0.0f), b(32 * 16);
  a[panel16(0, 16, 2)] = 1, a[panel16(1, 17, 2)] = 1;
  for (std::size_t k = 0; k < 32; ++k)
    for (std::size_t j = 0; j < 16; ++j) b[kernel_support::weight_index(k, j, 32)] = static_cast<float>(k);
  write_halves(memory, 0x60000, a);
  write_halves(memory, 0x61000, b);
  run("gemm_f16_init_rows_2_inner_32_output_16", {0x62000, 0x60000, 0x61000});
  const std::vector<float> c = read_halves(memory, 0x62000, 32);
  EXPECT_EQ(c[kernel_support::c16_index(0, 5, 2)], 16.0f);
  EXPECT_EQ(c[kernel_support::c16_index(1, 5, 2)], 17.0f);
}

}  // namespace
}  // namespace emulated_card
