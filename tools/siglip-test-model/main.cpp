// siglip-test-model: writes a small SigLIP vision model folder ("config.json"
// and "model.safetensors" with deterministic FP32 weights) and, on request, a
// matching reference-activation file, for trying the whole pipeline without
// the real model.
//
//   siglip-test-model <folder> [--reference <file>] [--image N] [--patch N]
//       [--hidden N] [--heads N] [--intermediate N] [--layers N] [--channels N]
//
// Defaults: image 56, patch 14, hidden 128, 2 heads, intermediate 256,
// 2 layers, 3 channels.
#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ipu_models/siglip_weights.hpp"
#include "ipu_models_testing/tiny_model.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: siglip-test-model <folder> [--reference <file>] [--image N] [--patch N] [--hidden N]\n"
    "       [--heads N] [--intermediate N] [--layers N] [--channels N]\n";

std::size_t parse_size(std::string_view option, std::string_view text) {
  std::size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument(fmt::format("{} needs a non-negative integer, got \"{}\"", option, text));
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    ipu_models::SiglipVisionConfig config = ipu_models::testing::tiny_config();
    std::map<std::string_view, std::size_t*> sizes = {{"--image", &config.image_size},
                                                      {"--patch", &config.patch_size},
                                                      {"--hidden", &config.hidden_size},
                                                      {"--heads", &config.num_attention_heads},
                                                      {"--intermediate", &config.intermediate_size},
                                                      {"--layers", &config.num_hidden_layers},
                                                      {"--channels", &config.num_channels}};
    std::optional<std::string> folder, reference;
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      if (arg == "--help" || arg == "-h") {
        std::fputs(kUsage.data(), stdout);
        return 0;
      }
      if (arg.starts_with("--")) {
        if (i + 1 >= argc) throw std::invalid_argument(fmt::format("{} needs a value", arg));
        std::string_view value = argv[++i];
        if (arg == "--reference") {
          reference = std::string(value);
        } else if (auto it = sizes.find(arg); it != sizes.end()) {
          *it->second = parse_size(arg, value);
        } else {
          throw std::invalid_argument(fmt::format("unknown option {}", arg));
        }
      } else if (!folder) {
        folder = std::string(arg);
      } else {
        throw std::invalid_argument(fmt::format("unexpected argument {}", arg));
      }
    }
    if (!folder) throw std::invalid_argument("a model folder is required");
    ipu_models::testing::write_model_folder(*folder, config);
    ipu_models::SiglipWeights::open(*folder);  // the reader must accept what was written
    if (reference) ipu_models::testing::write_reference_activations(*reference, config);
    fmt::print("wrote {} (sequence length {}, hidden {}, {} layers)\n", *folder, config.sequence_length(),
               config.hidden_size, config.num_hidden_layers);
    return 0;
  } catch (const std::invalid_argument& e) {
    fmt::print(stderr, "siglip-test-model: {}\n{}", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    fmt::print(stderr, "siglip-test-model: {}\n", e.what());
    return 1;
  }
}
