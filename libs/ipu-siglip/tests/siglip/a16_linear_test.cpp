/*
 * Tests the FP16 linear layer builder, which serialises a row slice of a larger weight and bias
 * tensor into a schedule. SliceCase fills a 30-row weight so that only the slice rows hold
 * distinct values. Value histograms of the serialised tensors then show which rows were copied and
 * how much zero padding was added. Further tests show that a slice reaching past the supplied
 * tensors is refused before anything is appended, and that the key/value slice of a fused
 * projection needs exactly the whole tensor.
 */
#include "ipu_runtime/siglip/a16_linear.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "head_fixture.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::siglip {
namespace {

using namespace testing;

// Rows 5 .. 24 of a 30-row tensor of 64 values per row, padded to 64 output
// columns. Inside the slice W[(5 + n) x 64 + k] = 64n + k + 1 (every element
// distinct and exact in FP16); rows outside it hold values that must never
// appear; b[i] = i + 1.
struct SliceCase {
  std::vector<float> weight;
  std::vector<float> bias;

  // Rows 5 .. 24 hold 1 .. 1280 in row-major order and every other row holds -7, so any -7 in the
  // output would mean rows outside the slice were read.
  SliceCase() : weight(30 * 64), bias(30) {
    for (std::size_t row = 0; row < 30; ++row) {
      for (std::size_t k = 0; k < 64; ++k) {
        weight[row * 64 + k] = (row >= 5 && row < 25) ? static_cast<float>((row - 5) * 64 + k + 1) : -7.0f;
      }
      bias[row] = static_cast<float>(row + 1);
    }
  }

  A16LinearLayer layer() const {
    // Twenty slice rows starting at row 5 end exactly at row 25 of 30, and 64 output columns
    // against 20 slice rows leave 44 columns of padding.
    return {.name = "probe.linear",
            .rows = 12,
            .inner_dimension = 64,
            .columns = 64,
            .weight_row_length = 64,
            .slice_rows = 20,
            .slice_first_row = 5,
            .weight = weight,
            .bias = bias,
            .row_block_rows = 12,
            .tile_count = 16,
            .sram_start = kWindowStart,
            .sram_end = kWindowEnd};
  }
};

TEST(A16Linear, SerialisesTheSliceWithZeroPaddingAndPinsWeightAndBias) {
  ipu_compiler::Schedule schedule;
  schedule.tile_count = 16;
  HostTensorSet set;
  const auto input = host_input(schedule, set, 12, 64, 12);
  const SliceCase slice;
  const auto policy = ipu_compiler::MemoryPolicy::contiguous(kWindowStart, kWindowEnd);

  const auto output = append_a16_linear_c16_with_memory_policy(schedule, input, slice.layer(), policy, set);

  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(output[0].rows, 12);
  EXPECT_EQ(output[0].columns, 64);
  ASSERT_EQ(set.weights.size(), 2u);
  EXPECT_EQ(set.weights[0].name, "probe.linear.weight");
  EXPECT_EQ(set.weights[0].element_type, "f16");
  EXPECT_EQ(set.weights[0].shape, (std::vector<std::uint32_t>{64, 64}));
  EXPECT_EQ(set.weights[1].name, "probe.linear.bias");
  EXPECT_EQ(set.weights[1].shape, (std::vector<std::uint32_t>{1, 64}));

  // The 64 × 64 serialised weight holds each of the 1280 slice values once and 44 × 64 zeros; the
  // map has no -7 entry, so an outside row would make the histograms differ.
  std::map<std::uint16_t, std::size_t> weight_values{{f16(0.0f), 44 * 64}};
  for (std::size_t v = 1; v <= 20 * 64; ++v) weight_values[f16(static_cast<float>(v))] = 1;
  EXPECT_EQ(f16_histogram(set, "probe.linear.weight"), weight_values);
  // Bias rows 5 .. 24 hold 6 .. 25 because b[i] = i + 1, and the other 44 entries are zero
  // padding.
  std::map<std::uint16_t, std::size_t> bias_values{{f16(0.0f), 44}};
  for (std::size_t n = 0; n < 20; ++n) bias_values[f16(static_cast<float>(n + 6))] = 1;
  EXPECT_EQ(f16_histogram(set, "probe.linear.bias"), bias_values);

  // Every weight and bias slice lies in a resident allocation.
  const auto topology = ipu_exchange::Topology::c600();
  // A host slice counts as resident only if some resident allocation record has its tile address
  // and a logical tile that the c600 topology maps to the slice's physical tile.
  for (const auto& binding : set.weights) {
    for (const auto& host_slice : binding.slices) {
      bool resident = false;
      for (const auto& record : schedule.allocations.records()) {
        resident |= record.address == host_slice.tile_address && record.is_resident() &&
                    topology.physical(record.tile) == host_slice.physical_tile;
      }
      EXPECT_TRUE(resident) << binding.name << " at " << host_slice.tile_address;
    }
  }
  expect_packageable(schedule);
}

TEST(A16Linear, RefusesASliceBeyondTheTensorsBeforeAppending) {
  const SliceCase slice;
  // The slice ends at row 25, so it needs 25 × 64 weights and 25 biases; each short vector is one
  // element below that.
  const std::vector<float> short_weight(slice.weight.begin(), slice.weight.begin() + 25 * 64 - 1);
  const std::vector<float> short_bias(slice.bias.begin(), slice.bias.begin() + 24);
  for (const bool weight_short : {true, false}) {
    ipu_compiler::Schedule schedule;
    schedule.tile_count = 16;
    HostTensorSet set;
    const auto input = host_input(schedule, set, 12, 64, 12);
    // Only one of weight or bias is shortened per pass, so each size check must fire on its own.
    auto layer = slice.layer();
    (weight_short ? layer.weight : layer.bias) =
        weight_short ? std::span<const float>(short_weight) : std::span<const float>(short_bias);
    // The allocation count is taken before the call so the test can confirm the failure left
    // allocations, phases and weight bindings as they were.
    const std::size_t records = schedule.allocations.size();
    try {
      append_a16_linear_c16_with_memory_policy(
          schedule, input, layer, ipu_compiler::MemoryPolicy::contiguous(kWindowStart, kWindowEnd), set);
      ADD_FAILURE() << "no error";
    } catch (const RuntimeError& e) {
      EXPECT_STREQ(e.what(), "probe.linear weight or bias is smaller than its declared slice");
    }
    EXPECT_TRUE(schedule.phases.empty());
    EXPECT_EQ(schedule.allocations.size(), records);
    EXPECT_TRUE(set.weights.empty());
  }
}

// The key/value projection takes rows H .. 3H of the fused 3H-row input
// projection: it needs exactly 3H^2 weight and 3H bias values.
TEST(A16Linear, KeyValueSliceOfTheFusedProjectionNeedsTheWholeTensor) {
  constexpr std::uint16_t kHidden = 64;
  // With H = 64 the fused tensor has 3H rows; the slice starts at row H and takes 2H rows, so it
  // ends on the tensor's last element.
  const std::vector<float> weight(3 * kHidden * kHidden, 0.5f);
  const std::vector<float> bias(3 * kHidden, 0.25f);
  for (const std::size_t missing : {0, 1}) {
    ipu_compiler::Schedule schedule;
    schedule.tile_count = 16;
    HostTensorSet set;
    const auto input = host_input(schedule, set, 24, kHidden, 12);
    // Dropping one trailing weight (missing = 1) makes the slice reach past the tensor, which must
    // throw; missing = 0 must build.
    const std::span<const float> weights(weight.data(), weight.size() - missing);
    const A16LinearLayer layer{.name = "map.key_value",
                               .rows = 24,
                               .inner_dimension = kHidden,
                               .columns = 2 * kHidden,
                               .weight_row_length = kHidden,
                               .slice_rows = 2 * kHidden,
                               .slice_first_row = kHidden,
                               .weight = weights,
                               .bias = bias,
                               .row_block_rows = 12,
                               .tile_count = 16,
                               .sram_start = kWindowStart,
                               .sram_end = kWindowEnd};
    const auto policy = ipu_compiler::MemoryPolicy::contiguous(kWindowStart, kWindowEnd);
    if (missing != 0) {
      EXPECT_THROW(append_a16_linear_c16_with_memory_policy(schedule, input, layer, policy, set),
                   RuntimeError);
      continue;
    }
    const auto output = append_a16_linear_c16_with_memory_policy(schedule, input, layer, policy, set);
    std::size_t cells = 0;
    // The output may come as several row blocks, so cells are summed over all of them.
    for (const auto& block : output) cells += std::size_t{block.rows} * block.columns;
    EXPECT_EQ(cells, 24u * 2 * kHidden);
    // The output columns equal the slice rows here, so there is no zero padding and every
    // serialised weight is 0.5.
    EXPECT_EQ(f16_histogram(set, "map.key_value.weight"),
              (std::map<std::uint16_t, std::size_t>{{f16(0.5f), 2u * kHidden * kHidden}}));
    expect_packageable(schedule);
  }
}

}  // namespace
}  // namespace ipu_runtime::siglip
