// The full road's encoder configuration in reading order.
#include "marwen/encoder_configuration.hpp"

#include "marwen/encoder_tuning.hpp"
#include "marwen/memory_regions.hpp"

namespace marwen {

// precisions.at throws std::out_of_range for a layer past the list. The resident f16 prefix can
// change the stored precision.
SiglipEncoderPrecision EncoderConfiguration::effective_precision(std::size_t layer) const {
  return marwen::effective_precision(precisions.at(layer), layer, resident_f16_prefix);
}

std::size_t EncoderConfiguration::leading_layers_sharing_first_precision() const {
  return marwen::leading_layers_sharing_first_precision(precisions, resident_f16_prefix);
}

// The order is needed: precisions need the weight storage and layer count, the resident prefix
// needs the layer count, and the tuning check needs every effective precision.
EncoderConfiguration read_encoder_configuration(const Environment& env, const ModelDimensions& model) {
  EncoderConfiguration config;
  config.sizes = read_run_sizes(env, model, Road::Full);
  config.memory_policy = encoder_memory_policy(env);
  config.default_row_block = default_row_block(config.sizes);
  config.explicit_row_block = explicit_row_block(env);
  config.layers = read_layer_selection(env, model.num_hidden_layers);
  config.weight_storage = read_weight_storage(env);
  config.precisions = read_encoder_precisions(env, config.weight_storage, config.layers.layer_count);
  config.resident_f16_prefix = read_resident_f16_prefix_layers(env, config.layers.layer_count);
  config.tuning = read_encoder_tuning(env);
  std::vector<SiglipEncoderPrecision> effective;
  effective.reserve(config.precisions.size());
  for (std::size_t layer = 0; layer < config.precisions.size(); ++layer)
    effective.push_back(config.effective_precision(layer));
  // A tuning that fits neither the hidden size nor some layer's effective precision fails here, at
  // configuration time.
  check_encoder_tuning(config.tuning, config.sizes.hidden_size, effective);
  return config;
}

}  // namespace marwen
