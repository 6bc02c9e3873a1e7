// The whole vision tower of SigLIP so400m/14 at 384 pixels (27 layers, batch
// 1, 1472 tiles, FP8 weights by default) assembled on one schedule from the
// accepted patch embedding, then bound to the host (output bindings and host
// input bytes). The model folder holds synthetic weights of the right shapes:
// layer 0's tensors repeated for every layer, written once to a temporary
// folder and memory-mapped like a real model. Reports the assembly's wall and
// CPU seconds (all threads) and the process's peak resident memory while it
// runs (the mapped model included), the set-up time (patch embedding and
// probe recording) and the time of the allocation validation that follows,
// both outside the timing.
// MARWEN_BENCH_LAYERS (default 27) builds a shorter tower of the same width:
// a model of that many layers, all of them run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string_view>
#include <fstream>
#include <string>
#include <vector>

#include "encoder_graph_fixture.hpp"
#include "ipu_compiler/lifetime/allocation_validation.hpp"
#include "ipu_models/siglip_weights.hpp"
#include "ipu_models_testing/safetensors_writer.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "marwen/encoder_configuration.hpp"
#include "marwen/encoder_graph.hpp"
#include "marwen/host_bindings.hpp"
#include "marwen/patch_embedding.hpp"
#include "process_usage.hpp"

namespace {

namespace fs = std::filesystem;
using ipu_models::testing::StoredTensor;

std::string shape_text(const std::vector<std::size_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ","));
}

// Streams model.safetensors: the tensors of a one-layer model, with layer 0's
// tensors written once per layer under each layer's name.
void write_tower_model(const fs::path& folder, const ipu_models::SiglipVisionConfig& config) {
  auto one_layer = config;
  one_layer.num_hidden_layers = 1;
  const auto tensors = ipu_models::testing::siglip_model_tensors(one_layer);
  const std::string layer0 = "vision_model.encoder.layers.0.";
  std::vector<std::pair<std::string, const StoredTensor*>> entries;
  for (const auto& t : tensors) {
    if (!t.name.starts_with(layer0)) {
      entries.emplace_back(t.name, &t);
      continue;
    }
    for (std::size_t layer = 0; layer < config.num_hidden_layers; ++layer) {
      entries.emplace_back(
          fmt::format("vision_model.encoder.layers.{}.{}", layer, t.name.substr(layer0.size())), &t);
    }
  }
  std::string header = "{";
  std::size_t offset = 0;
  for (const auto& [name, t] : entries) {
    header += fmt::format("{}\"{}\":{{\"dtype\":\"F32\",\"shape\":{},\"data_offsets\":[{},{}]}}",
                          header.size() > 1 ? "," : "", name, shape_text(t->shape), offset,
                          offset + t->data.size());
    offset += t->data.size();
  }
  header += "}";
  header.resize((header.size() + 7) / 8 * 8, ' ');
  fs::create_directories(folder);
  std::ofstream(folder / "config.json") << ipu_models::testing::config_json(config);
  std::ofstream out(folder / "model.safetensors", std::ios::binary);
  const std::uint64_t length = header.size();
  out.write(reinterpret_cast<const char*>(&length), 8);
  out.write(header.data(), static_cast<std::streamsize>(header.size()));
  for (const auto& [name, t] : entries) {
    out.write(reinterpret_cast<const char*>(t->data.data()), static_cast<std::streamsize>(t->data.size()));
  }
}

// The layer count of the tower: MARWEN_BENCH_LAYERS, else the model's own.
std::size_t bench_layers(std::size_t model_layers) {
  const char* text = std::getenv("MARWEN_BENCH_LAYERS");
  if (text == nullptr || *text == '\0') return model_layers;
  const auto layers = std::strtoull(text, nullptr, 10);
  return layers == 0 ? model_layers : static_cast<std::size_t>(layers);
}

// FNV-1a over the schedule's records, phases and the host input bytes: with
// MARWEN_BENCH_DIGEST set the benchmark prints it, so two builds can be
// checked to plan the same graph.
struct Digest {
  std::uint64_t value = 1469598103934665603ull;
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) value = (value ^ p[i]) * 1099511628211ull;
  }
  template <typename T>
  void add(const T& v) {
    bytes(&v, sizeof v);
  }
  void text(std::string_view t) {
    add(t.size());
    bytes(t.data(), t.size());
  }
};

std::uint64_t graph_digest(const ipu_compiler::Schedule& schedule, std::span<const std::uint8_t> host) {
  Digest d;
  for (const auto& r : schedule.allocations.records()) {
    d.add(static_cast<int>(r.kind.tag()));
    d.add(r.kind.is_home_alias() ? r.kind.source().value : 0);
    d.add(r.kind.is_exchange_staging() ? r.kind.phase() : 0);
    for (auto v : {r.tensor.value, std::uint64_t{r.tile}, std::uint64_t{r.address}, std::uint64_t{r.bytes},
                   r.live_from, r.live_until})
      d.add(v);
  }
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = phase.if_compute()) {
      d.add(compute->operation);
      for (const auto& c : compute->commands) {
        d.add(c->tile);
        d.add(c->output.value);
        for (auto t : c->inputs) d.add(t.value);
        for (auto a : c->arguments) d.add(a);
        d.text(c->key->kernel);
        for (const auto& [k, v] : c->metadata) d.text(k), d.text(v);
      }
    } else {
      for (const auto& t : phase.exchange().transfers) {
        d.add(t.staging.value_or(1));
        for (auto v : {t.tensor.value, std::uint64_t{t.bytes}, std::uint64_t{t.source},
                       std::uint64_t{t.destination}})
          d.add(v);
      }
    }
  }
  d.bytes(host.data(), host.size());
  return d.value;
}

void BM_AssembleVisionTower(benchmark::State& bench) {
  auto config = ipu_models::testing::so400m_config();
  config.num_hidden_layers = bench_layers(config.num_hidden_layers);
  const auto folder = fs::temp_directory_path() / fmt::format("marwen-tower-bench-{}", ::getpid());
  write_tower_model(folder, config);
  const auto weights = ipu_models::SiglipWeights::open(folder);
  const auto pixels = ipu_models::testing::deterministic_values("pixel_values", 3 * 384 * 384);
  const auto reference = ipu_models::TensorArchive::from_bytes(ipu_models::testing::encode_safetensors(
      std::vector<StoredTensor>{ipu_models::testing::f32_tensor("pixel_values", {1, 3, 384, 384}, pixels)}));
  marwen::ModelDimensions dims{config.hidden_size,         config.image_size,   config.intermediate_size,
                               config.num_attention_heads, config.num_channels, config.num_hidden_layers,
                               config.patch_size};
  const auto settings =
      marwen::Environment::from_map({{"IPU_SIGLIP_LAYER_COUNT", std::to_string(config.num_hidden_layers)}, {"IPU_SIGLIP_FULL_MODEL", "1"}});
  const auto configuration = marwen::read_encoder_configuration(settings, dims);
  const auto row_block = configuration.default_row_block;

  double setup_seconds = 0;
  double validate_seconds = 0;
  std::size_t phases = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    const auto setup_start = std::chrono::steady_clock::now();
    auto embedding = marwen::plan_patch_embedding(weights, reference, configuration.sizes, row_block);
    auto probe = marwen::test::recorded_probe(configuration, embedding, weights, row_block);
    auto request = marwen::EncoderGraphRequest::of(
        configuration, std::move(embedding), row_block, configuration.tuning, std::move(probe),
        configuration.leading_layers_sharing_first_precision(), std::nullopt);
    setup_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - setup_start).count();
    bench.ResumeTiming();
    const marwen::bench::StepUsage usage;
    auto graph = marwen::assemble_encoder_graph(std::move(request), weights, settings);
    auto bound = marwen::bind_host_tensors(graph, settings);
    usage.report(bench);
    phases = bound.graph.schedule.phases.size();
    if (std::getenv("MARWEN_BENCH_DIGEST") != nullptr) {
      fmt::print(stderr, "graph digest {:016x}\n", graph_digest(bound.graph.schedule, bound.host_input));
    }
    benchmark::DoNotOptimize(bound.host_input.data());
    bench.PauseTiming();
    const auto validate_start = std::chrono::steady_clock::now();
    ipu_compiler::validate_allocations(bound.graph.schedule);
    validate_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - validate_start).count();
    bench.ResumeTiming();
  }
  fs::remove_all(folder);
  bench.counters["setup_s"] = setup_seconds;
  bench.counters["validate_s"] = validate_seconds;
  bench.counters["phases"] = static_cast<double>(phases);
}

BENCHMARK(BM_AssembleVisionTower)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
