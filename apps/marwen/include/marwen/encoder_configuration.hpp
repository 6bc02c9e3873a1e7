// The full road's encoder configuration, read in one go before the GEMM
// row-block search: sizes, encoder memory policy, default and explicit row
// block, layer selection, weight storage and per-layer precisions, resident
// F16 prefix and block-shape tuning, in that order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "ipu_compiler/memory/memory_policy.hpp"
#include "marwen/encoder_settings.hpp"
#include "marwen/environment.hpp"
#include "marwen/precision_schedule.hpp"
#include "marwen/run_sizes.hpp"

namespace marwen {

struct EncoderConfiguration {
  RunSizes sizes;
  ipu_compiler::MemoryPolicy memory_policy;
  std::uint16_t default_row_block = 0;
  std::optional<std::uint16_t> explicit_row_block;
  LayerSelection layers;
  WeightStorage weight_storage = WeightStorage::F143;
  std::vector<SiglipEncoderPrecision> precisions;  // one configured record per layer
  std::uint32_t resident_f16_prefix = 0;
  SiglipEncoderTuning tuning;

  // Layer `layer`'s precision as built (the resident F16 prefix applied).
  SiglipEncoderPrecision effective_precision(std::size_t layer) const;
  // Leading layers whose effective precision equals layer 0's.
  std::size_t leading_layers_sharing_first_precision() const;
};

EncoderConfiguration read_encoder_configuration(const Environment& env, const ModelDimensions& model);

}  // namespace marwen
