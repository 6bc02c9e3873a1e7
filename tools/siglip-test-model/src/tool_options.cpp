// The test-model tool's options and the up-front checks of its sizes.
#include "siglip_reference/tool_options.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <stdexcept>
#include <string>

#include "ipu_common/checked.hpp"
#include "ipu_models_testing/tiny_model.hpp"

namespace siglip_reference {

const std::string_view kToolUsage =
    "usage: siglip-test-model <folder> [--reference <file>] [--map-input <file>] [--seed N]\n"
    "       [--so400m] [--use-existing-model] [--image N] [--patch N] [--hidden N] [--heads N]\n"
    "       [--intermediate N] [--layers N] [--channels N] [--inject-fault NAME]\n";

namespace {

// `from_chars` takes bare decimal digits only, and the whole text must be used. "-3", "+3", " 3",
// "12x" and "" are all rejected. A value past 2^64-1 fails with out-of-range and is reported the
// same way.
std::uint64_t parse_number(std::string_view option, std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) {
    throw std::invalid_argument(fmt::format("{} needs a non-negative integer, got \"{}\"", option, text));
  }
  return value;
}

// A size as the user gave it: its option, or its config.json key.
struct SizeName {
  std::string_view option, key;
};
// Each size carries both spellings, so an error names the thing the user actually wrote: the
// option on the command line, or the key in config.json.
constexpr SizeName kImage{"--image", "image_size"}, kPatch{"--patch", "patch_size"},
    kHidden{"--hidden", "hidden_size"}, kHeads{"--heads", "num_attention_heads"},
    kIntermediate{"--intermediate", "intermediate_size"}, kLayers{"--layers", "num_hidden_layers"},
    kChannels{"--channels", "num_channels"};

// Throws `invalid_argument` for a zero size or an uncountable byte total. It keeps a reference to
// the config, so it must not outlive the config it checks.
class SizeCheck {
 public:
  SizeCheck(const ipu_models::SiglipVisionConfig& config, bool from_config_file)
      : c_(config), from_config_file_(from_config_file) {}

  // For example, a heads error reads "num_attention_heads 5 ..." when sizes came from config.json,
  // and "--heads 5 ..." when they came from options.
  std::string_view name(const SizeName& size) const { return from_config_file_ ? size.key : size.option; }

  void positive(const SizeName& size, std::size_t value) const {
    if (value == 0) throw std::invalid_argument(fmt::format("{} must be at least 1, got 0", name(size)));
  }

  // a * b, or a clear stop when the byte count cannot be counted.
  std::uint64_t mul(std::uint64_t a, std::uint64_t b) const {
    // An empty result means the 64-bit product overflowed. That becomes an error listing every
    // size rather than a wrapped, too-small byte count.
    const auto product = ipu_common::checked_mul<std::uint64_t>(a, b);
    if (!product) throw std::invalid_argument(overflow());
    return *product;
  }
  std::uint64_t add(std::uint64_t a, std::uint64_t b) const {
    const auto sum = ipu_common::checked_add<std::uint64_t>(a, b);
    if (!sum) throw std::invalid_argument(overflow());
    return *sum;
  }

 private:
  // The message lists the sizes that enter the byte counts. The head count is left out because it
  // multiplies nothing here.
  std::string overflow() const {
    return fmt::format(
        "the sizes (image {}, patch {}, hidden {}, intermediate {}, {} layers, {} channels) make "
        "a model too large to count in 64-bit bytes",
        c_.image_size, c_.patch_size, c_.hidden_size, c_.intermediate_size, c_.num_hidden_layers,
        c_.num_channels);
  }

  const ipu_models::SiglipVisionConfig& c_;
  bool from_config_file_;
};

struct Tensor {
  std::string_view name;
  std::uint64_t bytes;
};

}  // namespace

// Starts from the main job's config and applies the arguments left to right, so a later option
// wins. `--so400m` replaces the whole config: with `--hidden 64 --so400m` the hidden size is the
// so400m one, while `--so400m --hidden 64` gives 64.
ToolOptions parse_tool_options(std::span<const std::string_view> args) {
  ToolOptions o;
  o.config = ipu_models::testing::main_job_config();
  // Pointers into `o` are safe because `o` stays in place until the final return.
  std::map<std::string_view, std::size_t*> sizes = {{kImage.option, &o.config.image_size},
                                                    {kPatch.option, &o.config.patch_size},
                                                    {kHidden.option, &o.config.hidden_size},
                                                    {kHeads.option, &o.config.num_attention_heads},
                                                    {kIntermediate.option, &o.config.intermediate_size},
                                                    {kLayers.option, &o.config.num_hidden_layers},
                                                    {kChannels.option, &o.config.num_channels}};
  std::map<std::string_view, std::optional<std::string>*> paths = {{"--reference", &o.reference},
                                                                   {"--map-input", &o.map_input}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--so400m") {
      o.config = ipu_models::testing::so400m_config();
      o.sizes_given = true;
    } else if (arg == "--use-existing-model") {
      o.use_existing_model = true;
    } else if (arg.starts_with("--")) {
      // Every other `--` option takes the next argument as its value, even when that argument
      // starts with `--`. So `--seed --so400m` fails as a bad number.
      if (i + 1 >= args.size()) throw std::invalid_argument(fmt::format("{} needs a value", arg));
      const std::string_view value = args[++i];
      // Options are matched in order: paths, `--seed`, `--inject-fault`, then the size options.
      // Anything left is reported as unknown.
      if (auto path = paths.find(arg); path != paths.end()) {
        *path->second = std::string(value);
      } else if (arg == "--seed") {
        o.seed = parse_number(arg, value);
      } else if (arg == "--inject-fault") {
        const auto fault = reference_fault_named(value);
        if (!fault) {
          throw std::invalid_argument(fmt::format("--inject-fault names no fault: \"{}\" (known: {})", value,
                                                  fmt::join(reference_fault_names(), ", ")));
        }
        o.fault = *fault;
      } else if (auto size = sizes.find(arg); size != sizes.end()) {
        const std::uint64_t number = parse_number(arg, value);
        // This matters only where `size_t` is narrower than 64 bits; there, a parsed value that
        // does not fit is refused rather than truncated.
        if (!std::in_range<std::size_t>(number))
          throw std::invalid_argument(fmt::format("{} is too large", arg));
        *size->second = static_cast<std::size_t>(number);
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
  // `--so400m` also sets `sizes_given`, so it conflicts with `--use-existing-model` just as an
  // explicit size option does.
  if (o.use_existing_model && o.sizes_given) {
    throw std::invalid_argument("sizes come from the existing model's config.json: drop the size options");
  }
  if (o.use_existing_model && !o.reference && !o.map_input) {
    throw std::invalid_argument("--use-existing-model needs --reference or --map-input");
  }
  return o;
}

// Reports total physical memory and the free space for the model folder. A value that cannot be
// measured becomes UINT64_MAX, so the matching check in `check_model_sizes` can never fail.
MachineRoom machine_room(const std::filesystem::path& folder) {
  MachineRoom room;
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  room.memory_bytes = pages > 0 && page > 0
                          ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                          : UINT64_MAX;
  std::filesystem::path existing = std::filesystem::absolute(folder);
  std::error_code error;
  // The folder may not exist yet, so this climbs to its nearest existing ancestor to find the
  // disk. The loop stops at the root, whose parent is itself. An error from `exists` counts as
  // "not there".
  while (!std::filesystem::exists(existing, error) && existing.has_parent_path() &&
         existing != existing.parent_path()) {
    existing = existing.parent_path();
  }
  const auto space = std::filesystem::space(existing, error);
  room.free_disk_bytes = error ? UINT64_MAX : space.available;
  return room;
}

// The checks run in a fixed order and the first failure throws. Patch and heads are proved nonzero
// before they divide image and hidden, and every size is positive before any byte count is made.
void check_model_sizes(const ipu_models::SiglipVisionConfig& c, const MachineRoom& room, bool writes_model,
                       bool reference, bool from_config_file) {
  const SizeCheck check(c, from_config_file);
  check.positive(kPatch, c.patch_size);
  check.positive(kImage, c.image_size);
  // With image < patch the grid would be 0 and the sequence empty.
  if (c.image_size < c.patch_size) {
    throw std::invalid_argument(fmt::format("{} {} is smaller than {} {}: the image holds no whole patch",
                                            check.name(kImage), c.image_size, check.name(kPatch),
                                            c.patch_size));
  }
  check.positive(kChannels, c.num_channels);
  check.positive(kHidden, c.hidden_size);
  check.positive(kHeads, c.num_attention_heads);
  if (c.hidden_size % c.num_attention_heads != 0) {
    throw std::invalid_argument(fmt::format("{} {} does not divide {} {}", check.name(kHeads),
                                            c.num_attention_heads, check.name(kHidden), c.hidden_size));
  }
  check.positive(kIntermediate, c.intermediate_size);
  check.positive(kLayers, c.num_hidden_layers);

  // Integer division drops leftover pixels: image 30 with patch 16 gives grid 1. Image 224 with
  // patch 16 gives grid 14.
  const std::uint64_t h = c.hidden_size, m = c.intermediate_size, grid = c.image_size / c.patch_size;
  // For example, grid 14 gives sequence 196. With 3 channels and patch 16, a patch row is 3·16·16
  // = 768 values.
  const std::uint64_t sequence = check.mul(grid, grid);
  const std::uint64_t patch = check.mul(c.num_channels, check.mul(c.patch_size, c.patch_size));
  const std::uint64_t hh = check.mul(h, h), mh = check.mul(m, h);
  // The largest tensors, 4 bytes per FP32 value.
  const std::array<Tensor, 5> largest = {{
      {"the patch embedding [hidden, channels, patch, patch]", check.mul(4, check.mul(h, patch))},
      {"the position embedding [sequence, hidden]", check.mul(4, check.mul(sequence, h))},
      {"the pooling head's in-projection [3 hidden, hidden]", check.mul(12, hh)},
      {"each MLP weight [intermediate, hidden]", check.mul(4, mh)},
      {"each attention projection [hidden, hidden]", check.mul(4, hh)},
  }};
  // Among equal sizes the first listed tensor is named. For example, h = 768 and patch = 768 make
  // the patch embedding 4·768·768 = 2,359,296 bytes, so about 4.7 MB of memory is required.
  const Tensor& biggest = *std::ranges::max_element(largest, {}, &Tensor::bytes);
  // A tensor's values and its bytes are both held while it is made.
  if (check.mul(biggest.bytes, 2) > room.memory_bytes) {
    throw std::invalid_argument(
        fmt::format("{} would take {} bytes; making it needs twice that, more than this "
                    "machine's {} bytes of memory",
                    biggest.name, biggest.bytes, room.memory_bytes));
  }
  // For example, sequence 196 and intermediate 3072 give width 3072. One matrix is then 4·196·3072
  // = 2,408,448 bytes, and eight of them need 19,267,584.
  if (reference) {
    // Attention scores [sequence, sequence] and the activations [sequence,
    // max(hidden, intermediate, patch)], a few of each alive at once.
    const std::uint64_t width = std::max({sequence, h, m, patch});
    const std::uint64_t bytes = check.mul(4, check.mul(sequence, width));
    if (check.mul(bytes, 8) > room.memory_bytes) {
      throw std::invalid_argument(fmt::format(
          "the reference's largest matrix [{} x {}] would take {} bytes; computing the reference needs about "
          "eight of them, more than this machine's {} bytes of memory",
          sequence, width, bytes, room.memory_bytes));
    }
  }
  // Counts FP32 values written to model.safetensors. Per layer, 4(hh+h) covers the q, k, v and out
  // projections with their biases, 2mh plus m+h the MLP weights and biases, and 4h the two
  // LayerNorms.
  if (writes_model) {
    // Per layer: four projections and the MLP with their biases, two LayerNorms.
    const std::uint64_t layer = check.add(check.add(check.mul(4, check.add(hh, h)), check.mul(2, mh)),
                                          check.add(check.add(m, h), check.mul(4, h)));
    // Embeddings: patch weight h·patch, its bias h, and the position table sequence·h.
    const std::uint64_t embeddings = check.add(check.mul(h, patch), check.add(h, check.mul(sequence, h)));
    // Head: 4hh is the stacked in-projection (3hh) plus out_proj (hh), and 2mh is the MLP. 10h is
    // the in-projection bias (3h), the out bias, probe and fc2 bias (h each), the head LayerNorm
    // (2h), and the post-encoder LayerNorm (2h).
    const std::uint64_t head =
        check.add(check.add(check.mul(4, hh), check.mul(2, mh)), check.add(m, check.mul(10, h)));
    const std::uint64_t values =
        check.add(check.add(embeddings, head), check.mul(c.num_hidden_layers, layer));
    const std::uint64_t bytes = check.mul(4, values);
    if (bytes > room.free_disk_bytes) {
      throw std::invalid_argument(
          fmt::format("model.safetensors would take {} bytes, but only {} bytes are free "
                      "on the disk that holds the model folder",
                      bytes, room.free_disk_bytes));
    }
  }
}

}  // namespace siglip_reference
