// Shared by the tests of the linear layer, the post-LayerNorm and the pooling
// head: model weights (a folder from the test writer, or tensors in memory),
// a host input matrix on the tiles, FP16 value histograms of host tensors and
// the checks every finished head schedule must pass.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_common/half.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_models/siglip_weights.hpp"
#include "ipu_models/tensor_archive.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "ipu_runtime/siglip/host_a16_matrix.hpp"
#include "ipu_runtime/siglip/host_tensor_set.hpp"
#include "test_support/temp_folder.hpp"

namespace ipu_runtime::siglip::testing {

inline constexpr std::uint32_t kWindowStart = ipu_exchange::tile_memory::kDataWindowStart;
inline constexpr std::uint32_t kWindowEnd = ipu_exchange::tile_memory::kDataWindowEnd;
inline constexpr std::uint16_t kC600Tiles = ipu_exchange::kC600TileCount;

// A model folder written by the test writer, removed again at the end.
class ModelFolder {
 public:
  explicit ModelFolder(const ipu_models::SiglipVisionConfig& config) {
    ipu_models::testing::write_model_folder(folder_.path(), config);
  }
  const std::filesystem::path& path() const { return folder_.path(); }

 private:
  test_support::TempFolder folder_{"ipu-runtime-head"};
};

// Weights over tensors held in memory (no shape checks).
inline ipu_models::SiglipWeights weights_in_memory(
    const ipu_models::SiglipVisionConfig& config,
    std::span<const ipu_models::testing::StoredTensor> tensors) {
  return ipu_models::SiglipWeights(
      config, ipu_models::TensorArchive::from_bytes(ipu_models::testing::encode_safetensors(tensors)));
}

// Only the post-LayerNorm's and the pooling head's tensors of the model.
inline std::vector<ipu_models::testing::StoredTensor> tail_tensors(
    const ipu_models::SiglipVisionConfig& config) {
  const std::size_t h = config.hidden_size;
  const std::size_t m = config.intermediate_size;
  const std::vector<std::pair<std::string, std::vector<std::size_t>>> shapes{
      {"vision_model.post_layernorm.weight", {h}},
      {"vision_model.post_layernorm.bias", {h}},
      {"vision_model.head.probe", {1, 1, h}},
      {"vision_model.head.attention.in_proj_weight", {3 * h, h}},
      {"vision_model.head.attention.in_proj_bias", {3 * h}},
      {"vision_model.head.attention.out_proj.weight", {h, h}},
      {"vision_model.head.attention.out_proj.bias", {h}},
      {"vision_model.head.layernorm.weight", {h}},
      {"vision_model.head.layernorm.bias", {h}},
      {"vision_model.head.mlp.fc1.weight", {m, h}},
      {"vision_model.head.mlp.fc1.bias", {m}},
      {"vision_model.head.mlp.fc2.weight", {h, m}},
      {"vision_model.head.mlp.fc2.bias", {h}}};
  std::vector<ipu_models::testing::StoredTensor> tensors;
  for (const auto& [name, shape] : shapes) {
    std::size_t count = 1;
    for (const auto d : shape) count *= d;
    const auto values = ipu_models::testing::deterministic_values(name, count, 0.05f);
    tensors.push_back(ipu_models::testing::f32_tensor(name, shape, values));
  }
  return tensors;
}

// A rows x columns host input matrix of deterministic values on the tiles.
inline std::vector<ipu_compiler::rowwise::RowShardPlacement> host_input(ipu_compiler::Schedule& schedule,
                                                                        HostTensorSet& set,
                                                                        std::uint16_t rows,
                                                                        std::uint16_t columns,
                                                                        std::uint16_t rows_per_shard) {
  const auto values = ipu_models::testing::deterministic_values("input", std::size_t{rows} * columns);
  return append_host_a16_matrix(schedule, "map.input", values, rows, columns, rows_per_shard, kWindowStart,
                                kWindowEnd, set);
}

// The weight binding of that name (fails the test when there is none).
inline const ipu_package::Binding* weight_binding(const HostTensorSet& set, std::string_view name) {
  for (const auto& binding : set.weights) {
    if (binding.name == name) return &binding;
  }
  ADD_FAILURE() << "no weight " << name;
  return nullptr;
}

// How often each FP16 bit pattern occurs in the weight's bytes.
inline std::map<std::uint16_t, std::size_t> f16_histogram(const HostTensorSet& set, std::string_view name) {
  std::size_t offset = 0;
  for (const auto& binding : set.weights) {
    std::size_t bytes = 0;
    for (const auto& slice : binding.slices) bytes += slice.length;
    if (binding.name == name) {
      std::map<std::uint16_t, std::size_t> histogram;
      for (std::size_t i = 0; i < bytes; i += 2) {
        std::uint16_t bits = 0;
        std::memcpy(&bits, set.weight_bytes.data() + offset + i, 2);
        ++histogram[bits];
      }
      return histogram;
    }
    offset += bytes;
  }
  ADD_FAILURE() << "no weight " << name;
  return {};
}

inline std::uint16_t f16(float value) { return ipu_common::f32_to_f16_bits(value); }

// The allocation records of a tensor.
inline std::vector<ipu_compiler::AllocationRecord> records_of(const ipu_compiler::Schedule& schedule,
                                                              ipu_compiler::TensorId tensor) {
  std::vector<ipu_compiler::AllocationRecord> records;
  for (const auto& record : schedule.allocations.records()) {
    if (record.tensor == tensor) records.push_back(record);
  }
  return records;
}

// Every schedule the model builder hands to the packager must pass these.
inline void expect_packageable(const ipu_compiler::Schedule& schedule) {
  ASSERT_NO_THROW(ipu_compiler::validate_allocations(schedule));
  std::vector<ipu_compiler::LoweredTileProgram> programs;
  ASSERT_NO_THROW(
      programs = ipu_compiler::lower_tile_programs_for_codegen(schedule, ipu_exchange::Topology::c600()));
  EXPECT_EQ(programs.size(), schedule.tile_count);
}

}  // namespace ipu_runtime::siglip::testing
