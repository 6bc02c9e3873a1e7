// The MAP-only road, step by step: sizes, row block, input, post-LayerNorm,
// pooling head or its stand-in attention plan, codelets, bindings, packaging,
// output files, build-only stop, device run and verification.
#include "marwen/map_only_road.hpp"

#include <fmt/format.h>

#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "ipu_common/checked.hpp"
#include "ipu_common/half.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/gemm/gemm_row_block.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/siglip/host_a16_matrix.hpp"
#include "ipu_runtime/siglip/host_tensor_set.hpp"
#include "ipu_runtime/siglip/map_head.hpp"
#include "ipu_runtime/siglip/post_layer_norm.hpp"
#include "marwen/comparison.hpp"
#include "marwen/env_readers.hpp"
#include "marwen/memory_regions.hpp"
#include "marwen/output_files.hpp"
#include "marwen/run_error.hpp"
#include "marwen/run_settings.hpp"
#include "marwen/variables.hpp"

namespace marwen {
namespace {

// Every tile's one arena on this road is the data window.
namespace tile_memory = ipu_exchange::tile_memory;

constexpr std::string_view kTarget = "marwen";
constexpr std::uint16_t kProbeRows = ipu_runtime::siglip::kMapProbeRows;

using ipu_compiler::attention::FlashAttentionPlan;
using RowShards = std::vector<ipu_compiler::rowwise::RowShardPlacement>;

// Sizes narrowed to u16; rows is sequence times batch, the flattened row count of the input.
struct MapSizes {
  std::uint16_t sequence = 0;
  std::uint16_t batch = 0;
  std::uint16_t rows = 0;
  std::uint16_t hidden = 0;
};

MapSizes read_sizes(const RunInputs& inputs) {
  MapSizes sizes;
  sizes.sequence = to_u16(inputs.weights.sequence_length(), "SigLIP sequence length");
  // Batch defaults to 1; a value above 65535 stops the run before the narrowing cast.
  const auto batch = env_u32(inputs.env, vars::kBatchSize, 1);
  if (batch > 0xffff) fail_check("SigLIP batch size exceeds u16");
  sizes.batch = static_cast<std::uint16_t>(batch);
  // Checked in u16: for example, sequence 1000 with batch 66 gives 66000, and the run stops.
  const auto rows = ipu_common::checked_mul<std::uint16_t>(sizes.sequence, sizes.batch);
  if (!rows) fail_check("SigLIP flattened row count exceeds u16");
  sizes.rows = *rows;
  sizes.hidden = to_u16(inputs.weights.config().hidden_size, "SigLIP hidden size");
  return sizes;
}

std::uint16_t row_block_for(const MapSizes& sizes) {
  // Needs a row block that fits the rows-by-hidden F16 input on all tiles; if none fits, the run
  // stops.
  const auto found = ipu_compiler::choose_gemm_row_block_for_shape(sizes.rows, sizes.hidden, 64, sizes.hidden,
                                                                   64, ipu_exchange::kC600TileCount,
                                                                   ipu_compiler::GemmDataType::F16);
  if (!found)
    fail_check("no GEMM row block fits the MAP input of {} rows and {} columns", sizes.rows, sizes.hidden);
  return *found;
}

// Concatenates times copies of values; zero times gives an empty vector.
std::vector<float> repeated(const std::vector<float>& values, std::uint64_t times) {
  std::vector<float> out;
  out.reserve(values.size() * times);
  for (std::uint64_t i = 0; i < times; ++i) out.insert(out.end(), values.begin(), values.end());
  return out;
}

// The input file's binary16 values widened, or the reference stage per image.
std::vector<float> input_values(const RunInputs& inputs, const MapSizes& sizes) {
  const auto path = inputs.env.path(vars::kMapInput);
  // Without an input file, the reference stage is copied once per image of the batch.
  if (!path) return repeated(inputs.reference.tensor_f32("encoder_layer_26"), sizes.batch);
  const auto bytes = read_file_whole(*path, vars::kMapInput);
  // Computed in 64 bits so the byte count cannot overflow. Example: 2 rows by 4 columns expect 16
  // bytes and yield 8 floats.
  const std::uint64_t expected = std::uint64_t{sizes.rows} * sizes.hidden * 2;
  if (bytes.size() != expected)
    fail_check("MAP input {} holds {} bytes but {} rows x {} columns of FP16 take {} bytes", path->string(),
               bytes.size(), sizes.rows, sizes.hidden, expected);
  std::vector<float> values(bytes.size() / 2);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = ipu_common::f16_bits_to_f32(ipu_common::f16_word_at(bytes.data(), i));
  return values;
}

// What the road's graph produces and the verification compares.
struct MapOutput {
  std::string name;  // binding name and reference tensor
  std::uint16_t rows = 0;
  // Where the output rows sit on the tiles; used both for the binding and for laying out the
  // expected bytes.
  RowShards shards;
  // How many copies of the reference tensor are concatenated to form the expected values.
  std::uint64_t reference_repeats = 0;
};

// The attention plan of a pooling head that is not built: 12 query rows per
// image over the sequence, for the codelet build only.
FlashAttentionPlan post_norm_only_plan(const RunInputs& inputs, const MapSizes& sizes) {
  // The plan covers the whole data window and all tiles, with query rows and query block rows both
  // set to kProbeRows. The head count is narrowed to u16 and stops the run if it is out of range.
  ipu_compiler::attention::FlashAttentionConfig config;
  config.data_base = tile_memory::kDataWindowStart;
  config.data_limit = tile_memory::kDataWindowEnd;
  config.batch = sizes.batch;
  config.query_rows = kProbeRows;
  config.sequence_length = sizes.sequence;
  config.hidden_size = sizes.hidden;
  config.heads = to_u16(inputs.weights.config().num_attention_heads, "SigLIP attention heads");
  config.query_block_rows = kProbeRows;
  config.key_block_rows = 0;
  config.tile_count = ipu_exchange::kC600TileCount;
  return ipu_compiler::attention::plan_flash_attention(config);
}

// The schedule with its host tensors, the output and the one attention plan.
struct MapGraph {
  ipu_compiler::Schedule schedule;
  ipu_runtime::siglip::HostTensorSet host;
  MapOutput output;
  FlashAttentionPlan plan;
};

MapGraph build_graph(const RunInputs& inputs, const MapOnlyServices& services, const MapSizes& sizes,
                     std::uint16_t row_block) {
  MapGraph graph;
  graph.schedule.tile_count = ipu_exchange::kC600TileCount;
  // Stages are appended in order: the input matrix, then post-LayerNorm reading it, then the head
  // reading the normed rows. Each stage adds its host tensors to graph.host.
  const auto values = input_values(inputs, sizes);
  const auto input = ipu_runtime::siglip::append_host_a16_matrix(
      graph.schedule, "map.input", values, sizes.rows, sizes.hidden, row_block, tile_memory::kDataWindowStart,
      tile_memory::kDataWindowEnd, graph.host);
  auto normed = ipu_runtime::siglip::append_siglip_post_layer_norm(graph.schedule, input, inputs.weights,
                                                                   tile_memory::kDataWindowStart,
                                                                   tile_memory::kDataWindowEnd, graph.host);
  // Post-norm-only returns early. The normed rows are the output, checked against one reference
  // copy per image, and the plan exists only for the codelet build.
  if (inputs.env.is_set(vars::kPostNormOnly)) {
    graph.plan = post_norm_only_plan(inputs, sizes);
    graph.output = {"post_layernorm", sizes.rows, std::move(normed), sizes.batch};
    return graph;
  }
  // The encoder memory policy is used only when its variable is set; otherwise the policy is one
  // contiguous region over the data window.
  std::optional<ipu_compiler::MemoryPolicy> policy;
  if (inputs.env.is_set(vars::kMapUseEncoderMemoryPolicy))
    policy = encoder_memory_policy(inputs.env);
  else
    policy =
        ipu_compiler::MemoryPolicy::contiguous(tile_memory::kDataWindowStart, tile_memory::kDataWindowEnd);
  const ipu_runtime::siglip::SiglipMapHeadShape shape{sizes.batch,
                                                      sizes.sequence,
                                                      row_block,
                                                      ipu_exchange::kC600TileCount,
                                                      tile_memory::kDataWindowStart,
                                                      tile_memory::kDataWindowEnd};
  auto head = ipu_runtime::siglip::append_siglip_map_head_batched_with_memory_policy(
      graph.schedule, normed, inputs.weights, shape, *policy, false, graph.host);
  // The policy is needed only while the head is appended.
  policy.reset();
  // Prints the head's attention placement to standard output.
  services.dump_attention(head.attention_plan, inputs.env, std::cout);
  // Pooled rows are kProbeRows per image, checked in u16.
  const auto rows = ipu_common::checked_mul<std::uint16_t>(kProbeRows, sizes.batch);
  if (!rows) fail_check("SigLIP pooled row count exceeds u16");
  graph.output = {"pooler_output", *rows, std::move(head.output), *rows};
  graph.plan = std::move(head.attention_plan);
  return graph;
}

// Every invocation's inputs in turn, then the weights once.
std::vector<std::uint8_t> host_input_bytes(const ipu_runtime::siglip::HostTensorSet& host,
                                           std::uint32_t invocations) {
  // Sizes are checked in 64 bits before reserving. Example: 50 input bytes, 400 weight bytes and 2
  // invocations give 500 bytes, with the weights at offset 100.
  const auto repeated_bytes = ipu_common::checked_mul<std::uint64_t>(host.input_bytes.size(), invocations);
  const auto total = repeated_bytes
                         ? ipu_common::checked_add<std::uint64_t>(*repeated_bytes, host.weight_bytes.size())
                         : std::nullopt;
  if (!total) fail_check("MAP host input of {} invocations exceeds the address space", invocations);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(*total);
  for (std::uint32_t k = 0; k < invocations; ++k)
    bytes.insert(bytes.end(), host.input_bytes.begin(), host.input_bytes.end());
  bytes.insert(bytes.end(), host.weight_bytes.begin(), host.weight_bytes.end());
  return bytes;
}

ipu_package::Application package_graph(const Environment& env, const MapOnlyServices& services,
                                       ipu_runtime::ExecutableGraph graph,
                                       std::span<const ObjectBytes> objects, std::uint32_t invocations) {
  // The profiling packager is used only when a memory profile output is requested, and the profile
  // is written before the application is returned.
  if (!env.is_set(vars::kMemoryProfileOutput))
    return services.package(std::move(graph), objects, invocations);
  auto packaged = services.package_with_memory_profile(std::move(graph), objects, invocations);
  write_memory_profile(env, packaged.memory_profile);
  return std::move(packaged.application);
}

std::vector<std::uint8_t> run_device(const Environment& env, const MapOnlyServices& services,
                                     const ipu_package::Application& application,
                                     std::span<const std::uint8_t> host_input) {
  const auto settings = read_device_settings(env);
  // Reads the configuration and bootloader files named by the device settings; a file error stops
  // the run and names its variable.
  const auto configuration = read_file_whole(settings.config, vars::kConfig);
  const auto bootloader = read_file_whole(settings.bootloader, vars::kBootloader);
  // Runtime options come from the same raw environment lookups as the rest of the run.
  const auto options =
      ipu_runtime::HostRunOptions::from_environment([&env](std::string_view name) { return env.raw(name); });
  return services.device(application, bootloader, configuration, settings.device, host_input, options);
}

void verify(const RunInputs& inputs, const MapOnlyServices& services, const MapOutput& output,
            const MapSizes& sizes, std::span<const std::uint8_t> device_output, std::uint32_t invocations) {
  // Each invocation's slice of the device output is compared with the same expected bytes. Those
  // bytes are the repeated reference tensor laid out in the output's row shards.
  const auto per_invocation = split_invocation_outputs(device_output, invocations);
  const auto expected =
      serialize_a16_row_shards(repeated(inputs.reference.tensor_f32(output.name), output.reference_repeats),
                               output.rows, sizes.hidden, output.shards);
  float max_error = 0.0F;
  for (const auto invocation : per_invocation)
    max_error = fold_max_error(max_error, verify_linear_f16(invocation, expected));
  // The limit defaults to 0.2 when unset.
  const float limit = env_f32(inputs.env, vars::kF16MaxError, 0.2F);
  ipu_common::log::info(kTarget, "SigLIP MAP verification result", {{"error", max_error}, {"limit", limit}});
  services.lines(fmt::format("siglip_map_verification max_error={:.8f}", max_error));
  // Written as not less-or-equal, so a NaN error also fails the check.
  if (!(max_error <= limit)) fail_check("MAP max error {} exceeds {}", max_error, limit);
}

}  // namespace

void run_map_only_road(const RunInputs& inputs, const MapOnlyServices& services) {
  const auto& env = inputs.env;
  // The order matters. Variants are consolidated and GEMM rows specialized before compile, which
  // reads the schedule. The files are written before the build-only stop, so a build-only run
  // still leaves its package and input files.
  const auto sizes = read_sizes(inputs);
  const auto row_block = row_block_for(sizes);
  auto graph = build_graph(inputs, services, sizes, row_block);
  // A one-element span over the plan stored in graph, which must outlive it.
  const std::span<const FlashAttentionPlan> plans(&graph.plan, 1);
  const auto variants = ipu_runtime::siglip::consolidate_attention_kernel_variants(graph.schedule, plans);
  services.specialize_gemm(graph.schedule.phases, 0, graph.schedule.phases.size());
  const auto objects = services.compile(env, graph.schedule, plans, variants);

  // The same invocation count sizes the host input, the package and the verification.
  const auto invocations = env_u32(env, vars::kInvocations, 1);
  // Built here because the host weights and inputs are moved into the executable just below.
  const auto host_input = host_input_bytes(graph.host, invocations);
  auto binding = ipu_runtime::siglip::row_shard_binding(graph.output.name, graph.output.rows, sizes.hidden,
                                                        graph.output.shards);
  ipu_runtime::ExecutableGraph executable{
      std::move(graph.schedule),    std::nullopt,        {}, {}, std::move(graph.host.weights),
      std::move(graph.host.inputs), {std::move(binding)}};
  const auto application = package_graph(env, services, std::move(executable), objects, invocations);

  OutputSettings files;
  files.package_output = env.path(vars::kPackageOutput);
  files.input_output = env.path(vars::kInputOutput);
  write_output_files(files, application, host_input);
  if (env.is_set(vars::kBuildOnly)) {
    ipu_common::log::info(kTarget, "SigLIP MAP executable built without device execution");
    return;
  }
  const auto output = run_device(env, services, application, host_input);
  verify(inputs, services, graph.output, sizes, output, invocations);
}

}  // namespace marwen
