// siglip-test-model: writes a SigLIP vision model folder ("config.json" and
// "model.safetensors", FP32 weights from a seeded generator) of any size and,
// on request, its reference-activation file, computed by the FP32 host
// vision tower, and the raw FP16 encoder output the MAP-only road takes as
// IPU_SIGLIP_MAP_INPUT. With --use-existing-model the folder already holds a
// model (for example a downloaded one with F32 weights): it is only read, and
// the reference is computed from it.
//
//   siglip-test-model <folder> [--reference <file>] [--map-input <file>]
//       [--seed N] [--so400m] [--use-existing-model] [--image N] [--patch N]
//       [--hidden N] [--heads N] [--intermediate N] [--layers N] [--channels N]
//       [--inject-fault NAME]
//
// Defaults: image 56, patch 14, hidden 128, 2 heads, intermediate 256,
// 3 layers, 3 channels, seed 0. --so400m selects the full-size vision tower
// (image 384, patch 14, hidden 1152, 16 heads, intermediate 4304, 27 layers);
// size options after it change single sizes. --inject-fault (a test switch)
// computes the reference with one named fault, so that a correct run's result
// must disagree with it. Sizes the tool cannot make are refused before
// anything is written, and every file is written whole (a temporary file
// beside it, renamed into place). Weights or results that are not finite
// stop it (status 1) before the reference is written.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "ipu_models/siglip_weights.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "siglip_reference/reference_activations.hpp"
#include "siglip_reference/tool_options.hpp"

namespace {

using siglip_reference::ToolOptions;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(const ToolOptions& o) {
  auto start = std::chrono::steady_clock::now();
  const bool computes_reference = o.reference || o.map_input;
  const siglip_reference::MachineRoom room = siglip_reference::machine_room(*o.folder);
  if (!o.use_existing_model) {
    siglip_reference::check_model_sizes(o.config, room, true, computes_reference, false);
    ipu_models::testing::write_model_folder(*o.folder, o.config, o.seed);
    fmt::print("wrote {} (sequence length {}, hidden {}, {} layers) in {:.1f} s\n", *o.folder,
               o.config.sequence_length(), o.config.hidden_size, o.config.num_hidden_layers,
               seconds_since(start));
  }
  // The reader checks what was written (or what the folder holds).
  const ipu_models::SiglipWeights weights = ipu_models::SiglipWeights::open(*o.folder);
  if (!computes_reference) return;
  if (o.use_existing_model) siglip_reference::check_model_sizes(weights.config(), room, false, true, true);
  start = std::chrono::steady_clock::now();
  const std::vector<float> pixels = ipu_models::testing::pixel_values(weights.config(), o.seed);
  const siglip_reference::ReferenceActivations activations =
      siglip_reference::compute_reference_activations(weights, pixels, o.fault);
  if (o.reference) {
    ipu_models::testing::write_safetensors(*o.reference, activations.stages);
    fmt::print("wrote reference {} ({} stages) in {:.1f} s\n", *o.reference, activations.stages.size(),
               seconds_since(start));
  }
  if (o.map_input) {
    siglip_reference::write_f16_matrix(*o.map_input, activations.encoder_output);
    fmt::print("wrote MAP input {} ({} x {} FP16 values)\n", *o.map_input, activations.encoder_output.rows,
               activations.encoder_output.cols);
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--help" || std::string_view(argv[i]) == "-h") {
      std::fputs(siglip_reference::kToolUsage.data(), stdout);
      return 0;
    }
  }
  ToolOptions options;
  try {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    options = siglip_reference::parse_tool_options(args);
  } catch (const std::invalid_argument& e) {
    fmt::print(stderr, "siglip-test-model: {}\n{}", e.what(), siglip_reference::kToolUsage);
    return 2;
  }
  try {
    run(options);
    return 0;
  } catch (const std::exception& e) {
    fmt::print(stderr, "siglip-test-model: {}\n", e.what());
    return 1;
  }
}
