// The flash-attention kernels on one small task: q = 2 query rows (the small
// variant of q2_4), key blocks of k = 3 rows (small, of k3_20: K = 32
// padded columns), head dimension 4 padded to 16.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "emulated_card/execution_error.hpp"
#include "emulated_card/kernels.hpp"
#include "execution_fixture.hpp"
#include "kernel_support.hpp"

namespace emulated_card {
namespace {

using test::read_halves;
using test::write_halves;

constexpr std::size_t q = 2, K = 32, h = 4, p = 16;

using kernel_support::a16_index;
using kernel_support::c16_index;
using kernel_support::weight_index;

struct Attention : ::testing::Test {
  Attention() { state.attention = AttentionShape{h, p, K}; }
  void run(const std::string& name, std::array<std::uint32_t, 8> operands) {
    const NativeKernel* kernel = find_kernel(name);
    ASSERT_NE(kernel, nullptr) << name;
    (*kernel)(KernelCall{memory, state, 3, operands, name});
  }
  std::vector<float> floats(std::uint32_t address, std::size_t n) {
    std::vector<std::uint8_t> bytes(4 * n);
    memory.read(address, bytes);
    std::vector<float> out(n);
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
  void write_floats(std::uint32_t address, const std::vector<float>& values) {
    std::vector<std::uint8_t> bytes(4 * values.size());
    std::memcpy(bytes.data(), values.data(), bytes.size());
    memory.write(address, bytes);
  }
  TileMemory memory;
  KernelState state;
};

TEST_F(Attention, ScoresAreQueryTimesKeyOverThePaddedHeadDimension) {
  // Q[i][d] = i + 1 for d < 4; key block (p x K, a weight block) with key j's column d = j.
  std::vector<float> query(q * p, 0.0f), key(p * K, 0.0f);
  for (std::size_t i = 0; i < q; ++i)
    for (std::size_t d = 0; d < h; ++d) query[a16_index(i, d, q)] = static_cast<float>(i + 1);
  for (std::size_t d = 0; d < h; ++d)
    for (std::size_t j = 0; j < 3; ++j) key[weight_index(d, j, p)] = static_cast<float>(j);
  write_halves(memory, 0x60000, query);
  write_halves(memory, 0x61000, key);
  run("attention_qk_init_small_rows_q2_4_k3_20", {0x62000, 0x60000, 0x61000});
  const std::vector<float> scores = read_halves(memory, 0x62000, q * K);
  EXPECT_EQ(scores[c16_index(1, 2, q)], 2.0f * 2 * 4);
  EXPECT_EQ(scores[c16_index(0, 1, q)], 4.0f);
  EXPECT_EQ(scores[c16_index(1, 20, q)], 0.0f);
}

TEST_F(Attention, SoftmaxScalesByTheHeadDimensionAndKeepsRowStatistics) {
  std::vector<float> scores(q * K, 100.0f);  // the padding columns must not count
  for (std::size_t j = 0; j < 3; ++j) scores[c16_index(0, j, q)] = static_cast<float>(2 * j), scores[c16_index(1, j, q)] = -1;
  write_halves(memory, 0x62000, scores);
  run("attention_softmax_small_query_small_key_f16_q2_4_k3_20", {0x63000, 0x62000, 0x62000});
  const std::vector<float> weights = read_halves(memory, 0x63000, q * K);
  const std::vector<float> stats = floats(0x63000 + 2 * q * K, 4);
  // Row 0: s = 0, 1, 2 (scores / sqrt(4)); m = 2; P = e^-2, e^-1, 1.
  EXPECT_NEAR(weights[a16_index(0, 0, q)], std::exp(-2.0f), 1e-3);
  EXPECT_EQ(weights[a16_index(0, 2, q)], 1.0f);
  EXPECT_EQ(weights[a16_index(0, 3, q)], 0.0f);
  EXPECT_EQ(stats[0], 2.0f);
  EXPECT_FLOAT_EQ(stats[1], std::exp(-2.0f) + std::exp(-1.0f) + 1.0f);
  EXPECT_EQ(stats[2], -0.5f);
  EXPECT_EQ(stats[3], 3.0f);
  EXPECT_EQ(weights[a16_index(1, 1, q)], 1.0f);
}

TEST_F(Attention, MergesOfTwoBlocksGiveTheSoftmaxWeightedSum) {
  // Row 0 only matters: block 1 (m 0, l 2, O_b[d] = d), block 2 (m 1, l 1, O_b[d] = 10).
  const auto block = [&](std::uint32_t weights, float m, float l, float value_of_d, bool by_d) {
    std::vector<float> product(q * p, 0.0f);
    for (std::size_t d = 0; d < h; ++d) product[c16_index(0, d, q)] = by_d ? static_cast<float>(d) : value_of_d;
    write_halves(memory, 0x62000, product);
    write_floats(weights + 2 * q * K, {m, l, 0.0f, 1.0f});
  };
  block(0x63000, 0, 2, 0, true);
  run("attention_merge_small_query_initial_block_f16_q2_4_k3_20", {0x64000, 0x62000, 0x63000});
  block(0x63000, 1, 1, 10, false);
  run("attention_merge_small_query_final_block_f16_q2_4_k3_20", {0x64000, 0x62000, 0x63000});
  const std::vector<float> acc = floats(0x64000, q * h + 2 * q);
  const float a = std::exp(-1.0f);  // block 1 rescaled to the new maximum 1
  for (std::size_t d = 0; d < h; ++d) EXPECT_FLOAT_EQ(acc[d], (d * a + 10) / (2 * a + 1)) << d;
  EXPECT_EQ(acc[q * h], 1.0f);
  EXPECT_FLOAT_EQ(acc[q * h + 1], 2 * a + 1);
  run("attention_f32_to_f16_q2_4_k3_20", {0x65000, 0x64000, 0x60000, 4});
  const std::vector<float> out = read_halves(memory, 0x65000, 8);
  EXPECT_NEAR(out[3], (3 * a + 10) / (2 * a + 1), 1e-2);
}

TEST_F(Attention, AnUnknownHeadDimensionStopsTheCard) {
  state.attention.reset();
  EXPECT_THROW(run("attention_softmax_small_query_small_key_f16_q2_4_k3_20", {0x63000, 0x62000, 0x62000}),
               ExecutionError);
}

}  // namespace
}  // namespace emulated_card

namespace emulated_card {
namespace {

// A 3-row shard of 48 columns, value (r, c) = r * 100 + c; head 1 of h = 4
// starts at column 4 (panel 0, column 4 of the panel).
struct Packing : Attention {
  Packing() {
    std::vector<float> shard(3 * 48);
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t c = 0; c < 48; ++c) shard[a16_index(r, c, 3)] = static_cast<float>(r * 100 + c);
    write_halves(memory, 0x60000, shard);
  }
};

TEST_F(Packing, PackersCopyTheHeadIntoEachBlockLayoutWithZeroPadding) {
  write_halves(memory, 0x61000, std::vector<float>(K * p, -1.0f));
  // Query: source rows 1..2 into rows 0..1 of a 2-row A16 block.
  run("attention_pack_query_f16", {0x61000, 0x60000, 0x60000, 3, 4, 1, 2, 2});
  std::vector<float> block = read_halves(memory, 0x61000, q * p);
  EXPECT_EQ(block[a16_index(0, 0, 2)], 104.0f);
  EXPECT_EQ(block[a16_index(1, 3, 2)], 207.0f);
  EXPECT_EQ(block[a16_index(1, 4, 2)], 0.0f);
  // Key: source row 2 into key row 5 of the p x K block.
  run("__runCodelet_AttentionPackKey", {0x62000, 0x60000, 0x60000, 3, 4, (5 << 10) | 2, 1, 3});
  block = read_halves(memory, 0x62000, K * p);
  EXPECT_EQ(block[weight_index(2, 5, p)], 206.0f);
  EXPECT_EQ(block[weight_index(9, 5, p)], 0.0f);
  // Value: source row 0 into row 1 of the K x p block.
  run("attention_pack_value_f16", {0x63000, 0x60000, 0x60000, 3, 4, 1 << 10, 1, 3});
  block = read_halves(memory, 0x63000, K * p);
  EXPECT_EQ(block[weight_index(1, 3, K)], 7.0f);
  EXPECT_THROW(run("attention_pack_query_f16", {0x61000, 0x60000, 0x60000, 3, 4, 2, 2, 2}), ExecutionError);
}

TEST_F(Packing, UnpackWritesTheHeadColumnsOfTheOutputShard) {
  write_halves(memory, 0x64000, {1, 2, 3, 4, 5, 6, 7, 8});  // task output 2 x 4
  write_halves(memory, 0x65000, std::vector<float>(2 * 32, -1.0f));
  run("attention_unpack_head_f16", {0x65000, 0x64000, 0x64000, 2, 14});  // columns 14..17
  const std::vector<float> shard = read_halves(memory, 0x65000, 64);
  EXPECT_EQ(shard[a16_index(0, 14, 2)], 1.0f);
  EXPECT_EQ(shard[a16_index(1, 17, 2)], 8.0f);
  EXPECT_EQ(shard[a16_index(1, 18, 2)], -1.0f);
  EXPECT_EQ(shard[a16_index(0, 13, 2)], -1.0f);
}

}  // namespace
}  // namespace emulated_card
