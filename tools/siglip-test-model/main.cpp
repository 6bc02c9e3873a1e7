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
// must disagree with it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ipu_models/siglip_weights.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "siglip_reference/reference_activations.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: siglip-test-model <folder> [--reference <file>] [--map-input <file>] [--seed N]\n"
    "       [--so400m] [--use-existing-model] [--image N] [--patch N] [--hidden N] [--heads N]\n"
    "       [--intermediate N] [--layers N] [--channels N] [--inject-fault NAME]\n";

std::uint64_t parse_number(std::string_view option, std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument(fmt::format("{} needs a non-negative integer, got \"{}\"", option, text));
  }
  return value;
}

struct Options {
  ipu_models::SiglipVisionConfig config = ipu_models::testing::main_job_config();
  std::optional<std::string> folder, reference, map_input;
  std::uint64_t seed = 0;
  siglip_reference::ReferenceFault fault = siglip_reference::ReferenceFault::None;
  bool use_existing_model = false;
  bool sizes_given = false;
};

Options parse_options(int argc, char** argv) {
  Options o;
  std::map<std::string_view, std::size_t*> sizes = {{"--image", &o.config.image_size},
                                                    {"--patch", &o.config.patch_size},
                                                    {"--hidden", &o.config.hidden_size},
                                                    {"--heads", &o.config.num_attention_heads},
                                                    {"--intermediate", &o.config.intermediate_size},
                                                    {"--layers", &o.config.num_hidden_layers},
                                                    {"--channels", &o.config.num_channels}};
  std::map<std::string_view, std::optional<std::string>*> paths = {{"--reference", &o.reference},
                                                                   {"--map-input", &o.map_input}};
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--so400m") {
      o.config = ipu_models::testing::so400m_config();
      o.sizes_given = true;
    } else if (arg == "--use-existing-model") {
      o.use_existing_model = true;
    } else if (arg.starts_with("--")) {
      if (i + 1 >= argc) throw std::invalid_argument(fmt::format("{} needs a value", arg));
      std::string_view value = argv[++i];
      if (auto path = paths.find(arg); path != paths.end()) {
        *path->second = std::string(value);
      } else if (arg == "--seed") {
        o.seed = parse_number(arg, value);
      } else if (arg == "--inject-fault") {
        const auto fault = siglip_reference::reference_fault_named(value);
        if (!fault) {
          throw std::invalid_argument(fmt::format("--inject-fault names no fault: \"{}\" (known: {})", value,
                                                  fmt::join(siglip_reference::reference_fault_names(), ", ")));
        }
        o.fault = *fault;
      } else if (auto size = sizes.find(arg); size != sizes.end()) {
        *size->second = static_cast<std::size_t>(parse_number(arg, value));
        o.sizes_given = true;
      } else {
        throw std::invalid_argument(fmt::format("unknown option {}", arg));
      }
    } else if (!o.folder) {
      o.folder = std::string(arg);
    } else {
      throw std::invalid_argument(fmt::format("unexpected argument {}", arg));
    }
  }
  if (!o.folder) throw std::invalid_argument("a model folder is required");
  if (o.use_existing_model && o.sizes_given) {
    throw std::invalid_argument("sizes come from the existing model's config.json: drop the size options");
  }
  if (o.use_existing_model && !o.reference && !o.map_input) {
    throw std::invalid_argument("--use-existing-model needs --reference or --map-input");
  }
  return o;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void run(const Options& o) {
  auto start = std::chrono::steady_clock::now();
  if (!o.use_existing_model) {
    ipu_models::testing::write_model_folder(*o.folder, o.config, o.seed);
    fmt::print("wrote {} (sequence length {}, hidden {}, {} layers) in {:.1f} s\n", *o.folder,
               o.config.sequence_length(), o.config.hidden_size, o.config.num_hidden_layers,
               seconds_since(start));
  }
  // The reader checks what was written (or what the folder holds).
  const ipu_models::SiglipWeights weights = ipu_models::SiglipWeights::open(*o.folder);
  if (!o.reference && !o.map_input) return;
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
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
  }
  Options options;
  try {
    options = parse_options(argc, argv);
  } catch (const std::invalid_argument& e) {
    fmt::print(stderr, "siglip-test-model: {}\n{}", e.what(), kUsage);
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
