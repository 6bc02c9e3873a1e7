// Speed of the host reference at full size: one so400m encoder layer (the
// reference runs 27 of them) and the pooling head, on a one-layer so400m
// model written once to the temporary folder.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "ipu_models/siglip_weights.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "siglip_reference/vision_tower.hpp"

namespace {

using siglip_reference::Matrix;

// Holds a one-layer so400m model folder, its opened weights and one image; `weights` is optional
// so it can be emplaced only after the folder has been written, because opening reads the files.
struct FullSizeLayer {
  std::filesystem::path folder;
  std::optional<ipu_models::SiglipWeights> weights;
  std::vector<float> pixels;

  FullSizeLayer() {
    // The process id in the folder name keeps bench processes that run at the same time from
    // writing into one folder.
    folder =
        std::filesystem::temp_directory_path() / ("siglip-reference-bench-" + std::to_string(::getpid()));
    ipu_models::SiglipVisionConfig config = ipu_models::testing::so400m_config();
    // One layer is enough: the benchmarks time only layer 0 and the pooling head, and fewer layers
    // keep the full-size folder small.
    config.num_hidden_layers = 1;
    ipu_models::testing::write_model_folder(folder, config);
    weights.emplace(ipu_models::SiglipWeights::open(folder));
    pixels = ipu_models::testing::pixel_values(config);
  }
  ~FullSizeLayer() {
    // The error_code overload of remove_all reports failure through `ignored` rather than
    // throwing, so the destructor never throws.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

FullSizeLayer& full_size() {
  // A function-local static is built on the first call, by whichever benchmark runs first, and
  // destroyed at exit; the folder is therefore written once per process, outside any timed loop.
  static FullSizeLayer model;
  return model;
}

void BM_So400mEncoderLayer(benchmark::State& state) {
  FullSizeLayer& m = full_size();
  // The encoder input is computed once before the loop, so only encoder_layer is timed.
  const Matrix input = siglip_reference::patch_and_position(*m.weights, m.pixels);
  for (auto _ : state) benchmark::DoNotOptimize(siglip_reference::encoder_layer(*m.weights, 0, input));
}
BENCHMARK(BM_So400mEncoderLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_So400mPoolingHead(benchmark::State& state) {
  FullSizeLayer& m = full_size();
  // The post-LayerNorm is taken straight from the patch embedding, skipping the encoder; only the
  // [S, H] shape matters for timing the head.
  const Matrix normed = siglip_reference::post_layernorm(
      *m.weights, siglip_reference::patch_and_position(*m.weights, m.pixels));
  for (auto _ : state) benchmark::DoNotOptimize(siglip_reference::attention_pooling_head(*m.weights, normed));
}
// UseRealTime reports wall-clock time, which also counts work on any threads the BLAS starts.
BENCHMARK(BM_So400mPoolingHead)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
