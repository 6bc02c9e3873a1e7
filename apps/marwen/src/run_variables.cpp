// The run variables, written once for the program and its documentation.
#include "marwen/run_variables.hpp"

#include <fmt/format.h>

namespace marwen {
namespace {

// Each entry holds four strings in the order run_variables_table reads them: the variable name,
// its default, the road it applies to, and its meaning. The road is both, MAP or full, and the two
// tile-memory order entries add a note to full about MAP. Entries sit under their section comments
// and keep this order in the table, so a new variable goes into its section here and then appears
// in both run_variables and the table with no other change. Plural and singular precision names
// stay next to each other because the singular's meaning only says "as above".
constexpr RunVariable kVariables[] = {
    // Inputs.
    {"IPU_SIGLIP_MODEL", "a folder fixed at build time, `<checkout>/models/siglip-so400m-patch14-384`",
     "both", "model folder with `config.json` and `model.safetensors`"},
    {"IPU_SIGLIP_REFERENCE", "`profiles/siglip/reference-b1.safetensors` (working folder)", "both",
     "reference activations file; also holds the input image `pixel_values`"},
    {"IPU_SIGLIP_MAP_INPUT", "the reference tensor `encoder_layer_26`", "MAP",
     "raw little-endian FP16 input of the MAP-only road, rows x hidden x 2 bytes"},
    // Road and stop switches (on when set to anything).
    {"IPU_SIGLIP_MAP_ONLY", "off", "both",
     "take the MAP-only road (post-LayerNorm and attention pooling head)"},
    {"IPU_SIGLIP_POST_NORM_ONLY", "off", "both", "stop the graph after the post-LayerNorm; no pooling head"},
    {"IPU_SIGLIP_MAP_USE_ENCODER_MEMORY_POLICY", "off", "MAP",
     "use the encoder memory policy instead of a contiguous one"},
    {"IPU_SIGLIP_FULL_MODEL", "off", "full",
     "build every encoder layer and the tail, check the final output (needs the model's layer count)"},
    {"IPU_SIGLIP_PLAN_ONLY", "off", "full", "stop after the graph is planned"},
    {"IPU_SIGLIP_BUILD_ONLY", "off", "both", "stop after packaging and the output files"},
    {"IPU_SIGLIP_LOAD_PACKAGE", "unset: the package is built", "full",
     "read this package file instead of packaging"},
    // Sizes.
    {"IPU_SIGLIP_BATCH_SIZE", "1", "both", "images per invocation (at most 65535)"},
    {"IPU_SIGLIP_LAYER_COUNT", "1 (`scripts/run`: the model's layer count, with IPU_SIGLIP_FULL_MODEL)",
     "full", "encoder layers built"},
    {"IPU_SIGLIP_INVOCATIONS", "1", "both", "device invocations of the graph"},
    // Precision.
    {"IPU_SIGLIP_WEIGHT_STORAGE", "`f143`", "full",
     "default precision of the four projections: `f16` or `f143` (FP8 weights)"},
    {"IPU_SIGLIP_QKV_PRECISIONS", "the storage default", "full",
     "QKV projection precision per layer: one of `f16`, `f143-expanded`, `f143-native`, or one per layer"},
    {"IPU_SIGLIP_QKV_PRECISION", "the storage default", "full", "as above, used when the plural is unset"},
    {"IPU_SIGLIP_ATTENTION_OUTPUT_PRECISIONS", "the storage default", "full",
     "attention output projection precision per layer"},
    {"IPU_SIGLIP_ATTENTION_OUTPUT_PRECISION", "the storage default", "full",
     "as above, used when the plural is unset"},
    {"IPU_SIGLIP_MLP_UP_PRECISIONS", "the storage default", "full", "MLP up projection precision per layer"},
    {"IPU_SIGLIP_MLP_UP_PRECISION", "the storage default", "full", "as above, used when the plural is unset"},
    {"IPU_SIGLIP_MLP_DOWN_PRECISIONS", "the storage default", "full",
     "MLP down projection precision per layer"},
    {"IPU_SIGLIP_MLP_DOWN_PRECISION", "the storage default", "full",
     "as above, used when the plural is unset"},
    {"IPU_SIGLIP_QKV_ACTIVATION_SCALES", "none (required with `f143-native`)", "full",
     "input activation scale exponents (i8) of native FP8 QKV GEMMs, one or one per layer"},
    {"IPU_SIGLIP_QKV_ACTIVATION_SCALE", "none", "full", "as above, one i8 for every layer"},
    {"IPU_SIGLIP_ATTENTION_OUTPUT_ACTIVATION_SCALES", "none (required with `f143-native`)", "full",
     "the same for the attention output projection"},
    {"IPU_SIGLIP_ATTENTION_OUTPUT_ACTIVATION_SCALE", "none", "full", "as above, one i8 for every layer"},
    {"IPU_SIGLIP_MLP_UP_ACTIVATION_SCALES", "none (required with `f143-native`)", "full",
     "the same for the MLP up projection"},
    {"IPU_SIGLIP_MLP_UP_ACTIVATION_SCALE", "none", "full", "as above, one i8 for every layer"},
    {"IPU_SIGLIP_MLP_DOWN_ACTIVATION_SCALES", "none (required with `f143-native`)", "full",
     "the same for the MLP down projection"},
    {"IPU_SIGLIP_MLP_DOWN_ACTIVATION_SCALE", "none", "full", "as above, one i8 for every layer"},
    {"IPU_SIGLIP_RESIDENT_F16_PREFIX_LAYERS", "the layer count", "full",
     "leading layers that keep F16 projections; later ones store FP8 weights"},
    {"IPU_SIGLIP_NATIVE_FP8_STOCHASTIC_ROUNDING", "1", "both",
     "not 0: native FP8 codelets round stochastically"},
    // Encoder tile memory.
    {"IPU_SIGLIP_RESIDENT_ORDER", "`ordinary-high,ordinary-low,interleaved`",
     "full (MAP with the switch above)",
     "order in which resident tensors try the SRAM regions `ordinary-low`, `interleaved`, `ordinary-high`"},
    {"IPU_SIGLIP_TRANSIENT_ORDER", "`ordinary-low,interleaved,ordinary-high`",
     "full (MAP with the switch above)", "the same for transient tensors"},
    // Block shapes (0: the planner chooses).
    {"IPU_SIGLIP_ROW_BLOCK_ROWS", "unset: searched", "full", "GEMM row block, tried alone (no search)"},
    {"IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS", "1", "full", "not 0: the planner picks per-GEMM row blocks"},
    {"IPU_SIGLIP_GEMM_ROW_BLOCK_ROWS", "0", "full", "row block rows of every encoder GEMM"},
    {"IPU_SIGLIP_QKV_ROW_BLOCK_ROWS", "0", "full", "row block rows of the QKV GEMM"},
    {"IPU_SIGLIP_ATTENTION_OUTPUT_ROW_BLOCK_ROWS", "0", "full",
     "row block rows of the attention output GEMM"},
    {"IPU_SIGLIP_MLP_UP_ROW_BLOCK_ROWS", "0", "full", "row block rows of the MLP up GEMM"},
    {"IPU_SIGLIP_MLP_DOWN_ROW_BLOCK_ROWS", "0", "full", "row block rows of the MLP down GEMM"},
    {"IPU_SIGLIP_ROW_GEMM_INNER_BLOCK_COLUMNS", "0 (64)", "full",
     "inner block columns of every encoder GEMM: a multiple of 16 (32 for native FP8) dividing the hidden "
     "size"},
    {"IPU_SIGLIP_QKV_INNER_BLOCK_COLUMNS", "0", "full", "inner block columns of the QKV GEMM (same rule)"},
    {"IPU_SIGLIP_ATTENTION_OUTPUT_INNER_BLOCK_COLUMNS", "0", "full",
     "inner block columns of the attention output GEMM (same rule)"},
    {"IPU_SIGLIP_MLP_UP_INNER_BLOCK_COLUMNS", "0", "full",
     "inner block columns of the MLP up GEMM (same rule)"},
    {"IPU_SIGLIP_GEMM_OUTPUT_BLOCK_COLUMNS", "0 (the search tries 0, 64, 32)", "full",
     "output block columns of every encoder GEMM: 32, 64 or 128"},
    {"IPU_SIGLIP_QKV_OUTPUT_BLOCK_COLUMNS", "0", "full", "output block columns of the QKV GEMM (same rule)"},
    {"IPU_SIGLIP_ATTENTION_OUTPUT_BLOCK_COLUMNS", "0", "full",
     "output block columns of the attention output GEMM (same rule)"},
    {"IPU_SIGLIP_MLP_UP_OUTPUT_BLOCK_COLUMNS", "0", "full",
     "output block columns of the MLP up GEMM (same rule)"},
    {"IPU_SIGLIP_MLP_DOWN_OUTPUT_BLOCK_COLUMNS", "0", "full",
     "output block columns of the MLP down GEMM (same rule)"},
    {"IPU_SIGLIP_ATTENTION_QUERY_BLOCK_ROWS", "0", "full", "query block rows of flash attention"},
    {"IPU_SIGLIP_ATTENTION_KEY_BLOCK_ROWS", "0", "full", "key block rows of flash attention"},
    {"IPU_SIGLIP_ENABLE_TEMPLATES", "1", "full", "not 0: repeated layers share static templates"},
    // Diagnostics.
    {"IPU_SIGLIP_DETAILED_DIAGNOSTICS", "1 with one layer and one image, else 0", "full",
     "not 0: keep and check the last layer's intermediate results"},
    {"IPU_SIGLIP_DIAGNOSTIC_BOUNDARIES", "off", "full",
     "add the `post_layernorm` boundary output and its check"},
    {"IPU_SIGLIP_RETAIN_PROFILE_METADATA", "off (on for region, phase and step cycle profiles)", "full",
     "keep kernel profiling metadata in the schedule"},
    {"IPU_SIGLIP_MAP_DIAGNOSTICS", "off", "full", "diagnostics of the attention pooling head"},
    {"IPU_SIGLIP_DIAGNOSTIC_LAYERS", "none", "full",
     "comma-separated layer indices whose outputs get finite-value checks"},
    {"IPU_SIGLIP_DUMP_MAP_ATTENTION", "off", "both", "print the pooling head's attention task placements"},
    {"IPU_SIGLIP_VERIFY_WEIGHT_PREFIXES", "none", "full",
     "comma-separated weight-binding name prefixes read back from the device and compared"},
    // Verification thresholds.
    {"IPU_F16_MAX_ERROR", "0.2", "both", "largest accepted absolute FP16 error per checked stage"},
    {"IPU_SIGLIP_MIN_COSINE", "0.995", "full", "smallest accepted cosine similarity of the final output"},
    // Output files (unset: not written); each folder must exist when the run starts.
    {"IPU_SIGLIP_PACKAGE_OUTPUT", "unset", "both", "write the application package here"},
    {"IPU_SIGLIP_INPUT_OUTPUT", "unset", "both", "write the host input bytes here"},
    {"IPU_SIGLIP_LOGICAL_OUTPUT", "unset", "full", "write the final output in logical row order here"},
    {"IPU_MEMORY_PROFILE_OUTPUT", "unset", "both", "write the allocator memory profile here"},
    {"IPU_PROFILE_OUTPUT", "unset", "both", "write the cycle profile here; also turns profiled packaging on"},
    {"IPU_PROFILE_GRANULARITY", "`phase`", "both",
     "cycle profile granularity: `graph`, `region`, `phase`, `step`"},
    {"IPU_PROFILE_AGGREGATE", "off", "both", "set: the cycle profile has graph granularity"},
    {"IPU_CLOCK_HZ", "1500000000", "both", "clock rate stored in the cycle profile"},
    // SDK and device.
    {"POPLAR_SDK_ENABLED", "none: required for a device run", "both",
     "the tile SDK folder (`scripts/run`: the stand-in SDK)"},
    {"IPU_CONFIG", "none: required for a device run", "both",
     "the card's configuration image file (`scripts/run`: an empty one for the emulated card)"},
    {"IPU_BOOTLOADER", "`<POPLAR_SDK_ENABLED>/bin/ipu/tile_bootloader_ipu2.elf`", "both",
     "tile bootloader image"},
    {"IPU_DEVICE", "`/dev/ipu0`", "both", "accelerator character device"},
    {"IPU_DEVICE_BACKEND", "`linux` (`scripts/run`: `emulated`)", "both",
     "`linux` drives the card; `emulated` runs on the emulated card"},
    {"IPU_HOST_WRITE_JITTER_MAX_US", "unset: no jitter", "both",
     "largest random delay between host writes (test aid)"},
    {"IPU_HOST_WRITE_JITTER_SEED", "random", "both", "seed of that delay"},
    {"IPU_KERNEL_CACHE", "`$XDG_CACHE_HOME/veltra/kernels`, else `~/.cache/veltra/kernels`", "both",
     "compiled kernel cache folder"},
    // Logging.
    {"SPDLOG_LEVEL", "`info`", "both", "log filter: `trace`, `debug`, `info`, `warn` or `off`"},
    {"IPU_LOG_FORMAT", "text", "both", "`json`: one JSON object per log line"},
    {"NO_COLOR", "unset: coloured text lines", "both", "non-empty: text log lines without colour"},
};

}  // namespace

// The span covers the whole static array, so its size follows the entry count with no count kept
// by hand, and it stays valid for the life of the program. Callers can read entries but not change
// them. Defaults are free text that mixes a value with an explanation, such as "unset: searched"
// or "0 (64)", so code that needs a default's actual value cannot parse it from here.
std::span<const RunVariable> run_variables() { return kVariables; }

// Builds a Markdown table with a header line, a separator line and one row per entry, in array
// order. With no entries the result would be only the two header lines. For example, the device
// entry becomes a row of four cells: the name in backticks, the default /dev/ipu0 with the
// backticks it already carries, then both, then accelerator character device.
std::string run_variables_table() {
  // The second line is the Markdown separator row, without which the lines are not read as a
  // table. Both header lines have four cells, matching the four fields written for each row.
  std::string table = "| variable | default | road | meaning |\n| --- | --- | --- | --- |\n";
  // Only the name gets backticks here, and the other three strings are inserted exactly as they
  // are, which is why many defaults and meanings carry their own backticks. No field may contain a
  // pipe or a newline, because nothing is escaped and either would split a cell or a row.
  for (const RunVariable& v : kVariables)
    table += fmt::format("| `{}` | {} | {} | {} |\n", v.name, v.default_value, v.road, v.meaning);
  // Every row, including the last, ends with a newline, so the table can be appended to other
  // Markdown text as it is.
  return table;
}

}  // namespace marwen
