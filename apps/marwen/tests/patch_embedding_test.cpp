/*
 * Checks the patch embedding planner. It covers how an image is cut into patches and the index
 * tables that map a (row, column) of each GEMM operand back to a pixel, weight or position. It
 * also covers the relayout base above the data window and full plans for the tiny and full-size
 * configurations. plan_patch_embedding plans a blocked GEMM of patches by patch weights, then
 * appends one phase that adds bias and learned position in place to each output block. The checks
 * decode the host input bytes block by block and compare every FP16 element with its expected
 * value. They also confirm that the schedule validates and lowers to one program per tile, and
 * that short sources, oversize sequences and GEMM planning errors stop.
 */
#include "marwen/patch_embedding.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "embedding_fixture.hpp"
#include "ipu_common/half.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_models/model_error.hpp"
#include "ipu_runtime/blocked_data/block_order.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

using ipu_compiler::AllocationKind;
using ipu_compiler::AllocationRecord;
using ipu_compiler::BlockPlacement;
using ipu_compiler::TensorId;

// Full-size geometry shared by the index-table checks.
PatchGeometry so400m_geometry() { return PatchGeometry::of(test::so400m_config()); }

TEST(PatchGeometry, So400mSizes) {
  const PatchGeometry g = so400m_geometry();
  // A 384-pixel image cut into 14-pixel patches gives 27 per side (27 x 14 = 378, so 6 pixels go
  // unused) and 729 patches. Each patch has 3 x 14 x 14 = 588 values, padded to 640 in the GEMM
  // inner dimension.
  EXPECT_EQ(g.grid, 27u);
  EXPECT_EQ(g.sequence_length, 729u);
  EXPECT_EQ(g.inner, 588u);
  EXPECT_EQ(test::sizes_of(test::so400m_config(), 1).patch_inner_dimension, 640);
}

TEST(PatchGeometry, PixelIndexTable) {
  const PatchGeometry g = so400m_geometry();
  struct Case {
    std::size_t row, k;
    std::optional<std::size_t> index;
  };
  // With k = channel x 196 + r x 14 + c, the pixel index is (channel x 384 + patch_row x 14 + r) x
  // 384 + patch_col x 14 + c. For example, row 27, k 0 is patch row 1, column 0, giving 14 x 384 =
  // 5376. Rows of later images wrap modulo 729, and k from 588 up has no source.
  const Case cases[] = {
      {0, 0, 0},                                // first pixel of the first patch
      {0, 13, 13},                              // last column of the patch's first row
      {0, 14, 384},                             // second row of the patch
      {0, 196, 147456},                         // channel 1 starts after 384 x 384
      {1, 0, 14},                               // next patch to the right
      {27, 0, 5376},                            // first patch of the second patch row
      {728, 587, (2 * 384 + 377) * 384 + 377},  // last element of the last patch
      {729, 0, 0},                              // the second image repeats the first
      {729 + 728, 587, (2 * 384 + 377) * 384 + 377},
      {0, 588, std::nullopt},  // padding columns 588..639
      {5, 639, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(patch_pixel_index(g, c.row, c.k), c.index) << "row " << c.row << " k " << c.k;
  }
}

TEST(PatchGeometry, WeightAndPositionIndexTables) {
  const PatchGeometry g = so400m_geometry();
  struct WeightCase {
    std::size_t k, n;
    std::optional<std::size_t> index;
  };
  // The weight source is laid out [n][588], so element (k, n) is at n x 588 + k, and padding rows
  // from k = 588 up have no source.
  for (const WeightCase& c : {WeightCase{0, 0, 0}, WeightCase{587, 0, 587}, WeightCase{0, 1, 588},
                              WeightCase{587, 1151, 1151 * 588 + 587}, WeightCase{588, 0, std::nullopt},
                              WeightCase{639, 1151, std::nullopt}}) {
    EXPECT_EQ(patch_weight_index(g, c.k, c.n), c.index) << "k " << c.k << " n " << c.n;
  }
  struct PositionCase {
    std::size_t row, n, index;
  };
  // The position index is (row mod 729) x 1152 + n, so every image in a batch reuses the same
  // positions; for example, row 730 maps to 1152.
  for (const PositionCase& c :
       {PositionCase{0, 0, 0}, PositionCase{0, 1151, 1151}, PositionCase{728, 1151, 728 * 1152 + 1151},
        PositionCase{729, 5, 5}, PositionCase{730, 0, 1152}, PositionCase{1457, 1, 728 * 1152 + 1}}) {
    EXPECT_EQ(position_index(g, c.row, c.n), c.index) << "row " << c.row << " n " << c.n;
  }
}

// Builds a Home allocation for tensor 1 on tile 0, live over phases 0 to 4; only the address, size
// and kind vary between the relayout cases.
AllocationRecord home(std::uint32_t address, std::uint32_t bytes,
                      AllocationKind kind = AllocationKind::home()) {
  return {.kind = kind,
          .tensor = TensorId(1),
          .tile = 0,
          .address = address,
          .bytes = bytes,
          .live_from = 0,
          .live_until = 4};
}

TEST(RelayoutBase, Table) {
  struct Case {
    const char* what;
    std::vector<AllocationRecord> records;
    std::uint32_t base;
  };
  // relayout_base is the highest end among non-alias records that start at or above 0x88000,
  // rounded up, and never lower than 0x88000. For example, 0x9A000 + 0x11 = 0x9A011 becomes
  // 0x9A020. A record starting at 0x60000 is ignored even though it ends at 0xA0000.
  const Case cases[] = {
      {"no records", {}, 0x88000},
      {"only below the data window", {home(0x60000, 0x40000)}, 0x88000},
      {"end rounded up", {home(0x9A000, 0x11)}, 0x9A020},
      {"aligned end kept", {home(0x88000, 0x40), home(0x90000, 0x20)}, 0x90020},
      {"aliases ignored",
       {home(0x88000, 0x20), home(0xA0000, 0x100, AllocationKind::home_alias(TensorId(1)))},
       0x88020},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relayout_base(ipu_compiler::AllocationStore(c.records)), c.base) << c.what;
  }
}

// Decodes a blocked FP16 host tensor and compares every element with the
// FP16 rounding of `expected` at its logical (row, column).
void expect_blocked_f16(const ipu_package::Binding& binding, std::span<const std::byte> bytes,
                        std::span<const BlockPlacement> blocks, ipu_runtime::blocked_data::BlockOrder order,
                        const std::function<float(std::size_t, std::size_t)>& expected) {
  // There is one slice per block, in the same order. A count mismatch would pair every later slice
  // with the wrong block, so it stops the check.
  ASSERT_EQ(binding.slices.size(), blocks.size()) << binding.name;
  std::size_t mismatches = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const BlockPlacement& block = blocks[b];
    EXPECT_EQ(binding.slices[b].tile_address, block.address);
    const std::byte* at = bytes.data() + binding.slices[b].host_offset;
    // Elements are read as consecutive 2-byte FP16 values from the slice's host offset, in the
    // order BlockOrder gives for a block of this shape. Each is placed at its logical coordinate
    // through the block's starting row and column.
    ipu_runtime::blocked_data::for_each_in_block_order(
        order, block.rows, block.columns, [&](std::uint16_t r, std::uint16_t c) {
          std::uint16_t bits = 0;
          std::memcpy(&bits, at, 2);
          at += 2;
          const float want = expected(block.row_start + r, block.column_start + c);
          // Only the first three mismatches are reported one by one; the total is checked after
          // the loop.
          if (bits != ipu_common::f32_to_f16_bits(want) && ++mismatches <= 3) {
            ADD_FAILURE() << binding.name << " (" << block.row_start + r << ", " << block.column_start + c
                          << ")";
          }
        });
  }
  EXPECT_EQ(mismatches, 0u) << binding.name;
}

// The parameter is the batch size handed to sizes_of: one image or two.
class TinyPatchEmbedding : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(TinyPatchEmbedding, HostTensorsBiasPhaseAndRelayout) {
  const auto config = ipu_models::testing::tiny_config();
  const auto weights = test::embedding_weights(config);
  const auto reference = test::pixel_reference(config);
  const RunSizes sizes = test::sizes_of(config, GetParam());
  const PatchGeometry g = PatchGeometry::of(config);

  // The GEMM alone, to know where the embedding's own phases start.
  const auto gemm_only = ipu_compiler::plan_blocked_gemm({.rows = sizes.rows,
                                                          .inner_dimension = 640,
                                                          .columns = 128,
                                                          .block_dimension = 64,
                                                          .inner_block_dimension = 64,
                                                          .row_block_dimension = default_row_block(sizes),
                                                          .tile_count = 1472,
                                                          .data_base = 0x88000,
                                                          .data_limit = 0xE7BB0,
                                                          .profile_metadata = true});
  // p is the GEMM's phase count, so phase p is the first one the embedding adds.
  const std::size_t p = gemm_only.schedule.phases.size();
  // The next tensor id after the GEMM alone is the id of the first bias block; bias block i gets
  // first_bias + i.
  const std::uint64_t first_bias = gemm_only.schedule.allocations.next_tensor_id().value;

  const PatchEmbeddingPlan out = plan_patch_embedding(weights, reference, sizes, default_row_block(sizes));
  const auto& schedule = out.plan.schedule;
  const auto& set = out.host_tensors;
  ASSERT_EQ(set.inputs.size(), 3u);
  EXPECT_EQ(set.inputs[0].name, "patches");
  EXPECT_EQ(set.inputs[1].name, "patch_weight");
  EXPECT_EQ(set.inputs[2].name, "position_bias");
  // Patches are rows x 640 after padding. The weight and the position bias have 128 columns, and
  // all three are host inputs rather than resident weights.
  EXPECT_EQ(set.inputs[0].shape, (std::vector<std::uint32_t>{sizes.rows, 640}));
  EXPECT_EQ(set.inputs[1].shape, (std::vector<std::uint32_t>{640, 128}));
  EXPECT_EQ(set.inputs[2].shape, (std::vector<std::uint32_t>{sizes.rows, 128}));
  EXPECT_TRUE(set.weights.empty());
  EXPECT_TRUE(set.weight_bytes.empty());

  // The bias-and-position phase: one in-place add per output block.
  const auto& blocks = out.plan.output_blocks;
  const auto* compute = schedule.phases.at(p).if_compute();
  ASSERT_NE(compute, nullptr);
  EXPECT_EQ(compute->operation, p);
  ASSERT_EQ(compute->commands.size(), blocks.size());
  std::vector<BlockPlacement> bias_blocks;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const auto& command = *compute->commands[i];
    const TensorId bias(first_bias + i);
    const std::uint32_t bytes = std::uint32_t{blocks[i].rows} * blocks[i].columns * 2;
    EXPECT_EQ(command.inputs, (std::vector<TensorId>{blocks[i].tensor, bias}));
    EXPECT_EQ(command.output, blocks[i].tensor);
    EXPECT_EQ(command.tile, blocks[i].tile);
    // The arguments split the block's 4-byte words over six workers: words / 6 each, with words
    // mod 6 left over. For example, a 16 x 64 block is 2048 bytes, or 512 words, which gives 85
    // per worker and 2 left over.
    EXPECT_EQ(command.arguments, (std::vector<std::uint32_t>{bytes / 4, bytes / 24, bytes / 4 % 6}));
    EXPECT_EQ(command.key->kernel, "add_f16");
    EXPECT_EQ(command.key->family, "patch-position-bias");
    EXPECT_EQ(command.key->values, (std::vector<std::uint64_t>{blocks[i].rows, blocks[i].columns}));
    EXPECT_FALSE(command.key->abi.has_value());
    EXPECT_EQ(command.key->alignment, 4u);
    EXPECT_EQ(command.key->worker_count, 6);
    EXPECT_EQ(command.metadata.at("label"), "patch bias and learned position");
    EXPECT_EQ(command.metadata.at("row_start"), std::to_string(blocks[i].row_start));
    EXPECT_EQ(command.metadata.at("column_start"), std::to_string(blocks[i].column_start));
    // Its bias block: a Home record live over phases 0..p, in the data window,
    // clear of everything else live then on that tile.
    const auto it = std::find_if(schedule.allocations.begin(), schedule.allocations.end(),
                                 [&](const AllocationRecord& r) { return r.tensor == bias; });
    ASSERT_NE(it, schedule.allocations.end());
    EXPECT_TRUE(it->kind.is_home());
    EXPECT_EQ(it->tile, blocks[i].tile);
    EXPECT_EQ(it->bytes, bytes);
    EXPECT_EQ(it->live_from, 0u);
    // live_until is p + 1, so the bias stays live through the add phase and ends right after it.
    EXPECT_EQ(it->live_until, p + 1);
    EXPECT_GE(it->address, 0x88000u);
    EXPECT_LE(it->end(), 0xE7BB0u);
    EXPECT_EQ(it->address % 8, 0u);
    // Any other allocation on the same tile that overlaps phases 0 to p must not share a byte with
    // the bias block.
    for (const AllocationRecord& other : schedule.allocations) {
      if (other.tensor == bias || other.tile != it->tile || !other.meets(0, p + 1)) continue;
      EXPECT_TRUE(other.end() <= it->address || it->end() <= other.address) << "bias " << bias.value;
    }
    // This copy of the output block points at the bias tensor and address, so the bias slices can
    // be decoded with the output block's shape.
    BlockPlacement b = blocks[i];
    b.tensor = bias;
    b.address = it->address;
    bias_blocks.push_back(b);
  }

  // The host bytes, element by element.
  const auto pixels = reference.tensor_f32("pixel_values");
  const auto weight = weights.tensor_f32(test::kPatchWeight);
  const auto bias = weights.tensor_f32(test::kPatchBias);
  const auto position = weights.tensor_f32(test::kPosition);
  std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(set.input_bytes.data()),
                                   set.input_bytes.size());
  // The host bytes are the three inputs back to back in FP16: patches, then weight, then position
  // bias.
  const std::size_t patches_bytes = std::size_t{sizes.rows} * 640 * 2;
  const std::size_t weight_bytes = std::size_t{640} * 128 * 2;
  ASSERT_EQ(bytes.size(), patches_bytes + weight_bytes + std::size_t{sizes.rows} * 128 * 2);
  // Padding columns with no source pixel must hold zero.
  expect_blocked_f16(set.inputs[0], bytes.first(patches_bytes), out.plan.left_blocks, 1,
                     [&](std::size_t row, std::size_t k) {
                       const auto at = patch_pixel_index(g, row, k);
                       return at ? pixels[*at] : 0.0f;
                     });
  // Weight rows past 588 are zero padding, and the [n][588] source is read transposed.
  expect_blocked_f16(set.inputs[1], bytes.subspan(patches_bytes, weight_bytes), out.plan.right_blocks, 4,
                     [&](std::size_t k, std::size_t n) { return k < 588 ? weight[n * 588 + k] : 0.0f; });
  // The expected value is position plus patch bias. The tiny config has 16 positions, so row 16
  // (the second image in a batch of two) restarts at position 0.
  expect_blocked_f16(
      set.inputs[2], bytes.subspan(patches_bytes + weight_bytes), bias_blocks, 7,
      [&](std::size_t row, std::size_t n) { return position[(row % 16) * 128 + n] + bias[n]; });

  // The row shards cover every row with all columns; the GEMM operands end.
  std::size_t rows = 0;
  // Shards must run contiguously from row 0 and end exactly at sizes.rows.
  for (const auto& shard : out.output_shards) {
    EXPECT_EQ(shard.row_start, rows);
    EXPECT_EQ(shard.columns, 128);
    rows += shard.rows;
  }
  EXPECT_EQ(rows, sizes.rows);
  // Home records of the GEMM operand and output blocks have live_until equal to the phase count,
  // so they stay live to the end of the schedule.
  for (const auto* list : {&out.plan.left_blocks, &out.plan.right_blocks, &out.plan.output_blocks}) {
    for (const BlockPlacement& block : *list) {
      for (const AllocationRecord& r : schedule.allocations) {
        if (r.tensor == block.tensor && r.kind.is_home()) {
          EXPECT_EQ(r.live_until, schedule.phases.size());
        }
      }
    }
  }
  // The schedule must pass validate_allocations and lower to one program for each of the 1472
  // tiles of the c600 topology.
  ipu_compiler::validate_allocations(schedule);
  EXPECT_EQ(ipu_compiler::lower_tile_programs_for_codegen(schedule, ipu_exchange::Topology::c600()).size(),
            1472u);
}

INSTANTIATE_TEST_SUITE_P(Batches, TinyPatchEmbedding, ::testing::Values(1, 2));

TEST(PatchEmbedding, VisionTowerAtFullSizePlansValidatesAndLowers) {
  const auto config = test::so400m_config();
  const RunSizes sizes = test::sizes_of(config, 1);
  const PatchEmbeddingPlan out = plan_patch_embedding(
      test::embedding_weights(config), test::pixel_reference(config), sizes, default_row_block(sizes));
  EXPECT_EQ(out.host_tensors.inputs.size(), 3u);
  // For one image, this is 729 x 640 patches, a 640 x 1152 weight and a 729 x 1152 position bias,
  // at 2 bytes each.
  EXPECT_EQ(out.host_tensors.input_bytes.size(), (729u * 640 + 640u * 1152 + 729u * 1152) * 2);
  std::size_t rows = 0;
  for (const auto& shard : out.output_shards) rows += shard.rows;
  EXPECT_EQ(rows, 729u);
  ipu_compiler::validate_allocations(out.plan.schedule);
  EXPECT_EQ(
      ipu_compiler::lower_tile_programs_for_codegen(out.plan.schedule, ipu_exchange::Topology::c600()).size(),
      1472u);
}

TEST(PatchEmbedding, StopsOnShortOrMissingSources) {
  const auto config = ipu_models::testing::tiny_config();
  const RunSizes sizes = test::sizes_of(config, 1);
  const std::uint16_t row_block = default_row_block(sizes);
  // Pixel data one value short of 3 x 56 x 56 stops, and the message gives both counts.
  EXPECT_EQ(test::stop_text([&] {
              plan_patch_embedding(test::embedding_weights(config),
                                   test::pixel_reference(config, 3 * 56 * 56 - 1), sizes, row_block);
            }),
            "pixel_values has 9407 values but the patch embedding reads 9408: element outside the tensor");
  EXPECT_EQ(
      test::stop_text([&] {
        // With 15, the position table holds 1920 values (15 x 128), one row short of the 2048
        // read.
        plan_patch_embedding(test::embedding_weights(config, 15), test::pixel_reference(config), sizes,
                             row_block);
      }),
      "vision_model.embeddings.position_embedding.weight has 1920 values but the patch embedding reads 2048: "
      "element outside the tensor");
  // An archive without the embedding tensors fails in the model layer with ModelError.
  const auto empty = ipu_models::SiglipWeights(config, test::archive_of({test::values_tensor("other", {1})}));
  EXPECT_THROW(plan_patch_embedding(empty, test::pixel_reference(config), sizes, row_block),
               ipu_models::ModelError);
}

TEST(PatchEmbedding, StopsWhenTheSequenceLengthLeaves16Bits) {
  auto config = ipu_models::testing::tiny_config();
  config.image_size = 256 * 14;  // 256 x 256 patches
  // sizes come from the unchanged tiny config. The sequence length of 65536 does not fit in 16
  // bits, and the stop names that length rather than a missing weight, even though the archive is
  // empty.
  const RunSizes sizes = test::sizes_of(ipu_models::testing::tiny_config(), 1);
  EXPECT_EQ(test::stop_text([&] {
              plan_patch_embedding(ipu_models::SiglipWeights(config, test::archive_of({})),
                                   test::pixel_reference(ipu_models::testing::tiny_config()), sizes, 16);
            }),
            "SigLIP sequence length 65536: out of range integral type conversion attempted");
}

TEST(PatchEmbedding, PassesGemmPlanningErrorsOn) {
  const auto config = ipu_models::testing::tiny_config();
  RunSizes sizes = test::sizes_of(config, 1);
  sizes.patch_inner_dimension = 600;  // not a multiple of the 64-column inner block
  // The GEMM planner's CompileError passes through to the caller.
  EXPECT_THROW(
      plan_patch_embedding(test::embedding_weights(config), test::pixel_reference(config), sizes, 16),
      ipu_compiler::CompileError);
}

}  // namespace
}  // namespace marwen
