// A small encoder to assemble in tests: the tiny two-layer model held in
// memory, its run configuration from a variable table, the accepted patch
// embedding and a probe whose template was recorded from layer 0 the way the
// row-block search records it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "embedding_fixture.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"
#include "marwen/encoder_configuration.hpp"
#include "marwen/encoder_graph.hpp"
#include "marwen/patch_embedding.hpp"
#include "run_test_support.hpp"

namespace marwen::test {

inline ModelDimensions dimensions_of(const ipu_models::SiglipVisionConfig& c) {
  ModelDimensions d;
  d.hidden_size = c.hidden_size;
  d.image_size = c.image_size;
  d.intermediate_size = c.intermediate_size;
  d.num_attention_heads = c.num_attention_heads;
  d.num_channels = c.num_channels;
  d.num_hidden_layers = c.num_hidden_layers;
  d.patch_size = c.patch_size;
  return d;
}

inline ipu_models::SiglipWeights model_weights(const ipu_models::SiglipVisionConfig& c) {
  return {c, archive_of(ipu_models::testing::siglip_model_tensors(c))};
}

// Records layer 0's resident placement for the leading layers of its precision.
inline RepeatedPlacementProbe recorded_probe(const EncoderConfiguration& configuration,
                                             const PatchEmbeddingPlan& embedding,
                                             const ipu_models::SiglipWeights& weights,
                                             std::uint16_t row_block) {
  RepeatedPlacementProbe probe;
  auto schedule = embedding.plan.schedule;
  auto host = embedding.host_tensors;
  const auto n = configuration.leading_layers_sharing_first_precision();
  const auto recording =
      configuration.memory_policy.record_resident_placement(probe.placement_template, schedule, n);
  const auto& s = configuration.sizes;
  (void)ipu_runtime::siglip::append_siglip_encoder_layer_batched_with_precision(
      schedule,
      {.input = embedding.output_shards,
       .weights = weights,
       .layer = 0,
       .batch_size = s.batch_size,
       .rows = s.rows,
       .hidden = s.hidden_size,
       .default_row_block_rows = row_block,
       .tile_count = schedule.tile_count,
       .policy = recording,
       .precision = configuration.effective_precision(0),
       .tuning = configuration.tuning},
      host);
  recording.finish_resident_placement();
  return probe;
}

// The request of the full road for `model` under the variables `vars`.
struct SmallEncoder {
  ipu_models::SiglipVisionConfig config;
  ipu_models::SiglipWeights weights;
  EncoderConfiguration configuration;

  explicit SmallEncoder(const Variables& vars,
                        ipu_models::SiglipVisionConfig model = ipu_models::testing::tiny_config())
      : config(model),
        weights(model_weights(model)),
        configuration(read_encoder_configuration(env(vars), dimensions_of(model))) {}

  EncoderGraphRequest request() const {
    const auto row_block = configuration.default_row_block;
    auto embedding = plan_patch_embedding(weights, pixel_reference(config), configuration.sizes, row_block);
    auto probe = recorded_probe(configuration, embedding, weights, row_block);
    return EncoderGraphRequest::of(configuration, std::move(embedding), row_block, configuration.tuning,
                                   std::move(probe), configuration.leading_layers_sharing_first_precision(),
                                   std::nullopt);
  }

  EncoderGraph assemble(const Variables& vars) const {
    return assemble_encoder_graph(request(), weights, env(vars));
  }
};

}  // namespace marwen::test
