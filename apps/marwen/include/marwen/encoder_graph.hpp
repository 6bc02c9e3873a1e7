// Encoder graph assembly: turns the accepted patch-embedding schedule into the
// whole vision tower on one schedule. Each encoder layer replays a recorded
// resident placement (one placement session per run of layers with the same
// precision kinds), folds the previous layer's residual add into its first
// LayerNorm, joins a repeated region (one shared code body per region) and a
// semantic profile region; after the last layer come the held residual add,
// the post-LayerNorm and the attention pooling head (full model), the
// finite-check buffers, the attention kernel variants and the memory-pressure
// measurement. The run driver calls it once, after the row-block search and
// the placement refinement, and hands the result to the codelet build, the
// host bindings and packaging.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/lifetime/repeated_region.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_compiler/memory/resident_placement_template.hpp"
#include "ipu_models/siglip_weights.hpp"
#include "ipu_runtime/profile/profile_granularity.hpp"
#include "ipu_runtime/profile/profile_preparation.hpp"
#include "ipu_runtime/siglip/attention_kernel_variant.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"
#include "ipu_runtime/siglip/host_tensor_set.hpp"
#include "ipu_runtime/siglip/map_head.hpp"
#include "ipu_runtime/template_region/static_template_region.hpp"
#include "marwen/encoder_configuration.hpp"
#include "marwen/environment.hpp"
#include "marwen/finite_checks.hpp"
#include "marwen/patch_embedding.hpp"
#include "marwen/repeated_placement_probe.hpp"
#include "marwen/run_settings.hpp"
#include "marwen/run_sizes.hpp"

namespace marwen {

using RowShards = std::vector<ipu_compiler::rowwise::RowShardPlacement>;

// What the assembly starts from: the accepted patch embedding, the run's
// configuration and the search's choices.
struct EncoderGraphRequest {
  ipu_compiler::Schedule schedule;  // holds the patch embedding
  ipu_runtime::siglip::HostTensorSet host_tensors;
  RowShards embedding_output;
  ipu_compiler::MemoryPolicy memory_policy;  // the encoder policy
  RunSizes sizes;
  LayerSelection layers;
  std::uint16_t row_block = 0;
  SiglipEncoderTuning tuning;
  std::vector<SiglipEncoderPrecision> precisions;  // configured, one per layer
  std::uint32_t resident_f16_prefix = 0;
  // The accepted candidate's probe (its template) and the number of leading
  // layers it covers; taken by layer 0.
  std::optional<RepeatedPlacementProbe> probe;
  std::size_t probe_layers = 0;
  std::optional<ipu_runtime::ProfileGranularity> profile;  // none: no cycle profile

  // The request of the full road: the configuration, the accepted embedding,
  // row block, tuning and probe.
  static EncoderGraphRequest of(const EncoderConfiguration& configuration, PatchEmbeddingPlan embedding,
                                std::uint16_t row_block, const SiglipEncoderTuning& tuning,
                                RepeatedPlacementProbe probe, std::size_t probe_layers,
                                std::optional<ipu_runtime::ProfileGranularity> profile);
};

// Layers first..first + instances - 1 replay one recorded resident placement.
struct PlacementSession {
  SiglipEncoderPrecision precision;  // effective record of the first layer
  ipu_compiler::ResidentPlacementTemplate placement_template;
  std::size_t first_layer = 0;
  std::size_t instances = 0;
};

// Consecutive layers of one code body.
struct RepeatedRegionEntry {
  bool has_finite_checks = false;
  SiglipEncoderPrecision precision;
  ipu_compiler::RepeatedRegion region;
};

// The stage whose output the host reads back as the result.
struct OutputStage {
  std::string name;  // "pooler_output", "post_layernorm" or "encoder_layer_{:02}"
  std::uint16_t rows = 0;
  RowShards shards;
};

struct EncoderGraph {
  ipu_compiler::Schedule schedule;
  ipu_compiler::MemoryPolicy memory_policy;
  ipu_runtime::siglip::HostTensorSet host_tensors;
  RunSizes sizes;
  std::uint16_t intermediate_width = 0;  // intermediate size rounded up to 64
  OutputStage output;
  std::vector<FiniteCheckStage> finite_checks;
  std::optional<RowShards> post_layer_norm;  // only when the pooling head was built
  ipu_runtime::siglip::SiglipEncoderLayer last_layer;
  std::optional<ipu_runtime::siglip::SiglipMapDiagnostics> map_diagnostics;
  // The last layer's plan, then the pooling head's when it was built.
  std::vector<ipu_compiler::attention::FlashAttentionPlan> attention_plans;
  bool attention_plans_include_map = false;
  std::vector<ipu_runtime::siglip::AttentionKernelVariant> attention_variants;
  std::vector<PlacementSession> sessions;
  std::vector<RepeatedRegionEntry> repeated_regions;
  std::vector<ipu_runtime::SemanticProfileRegion> profile_regions;
  DiagnosticsSettings settings;  // the switches the assembly read
  bool plan_only = false;        // IPU_SIGLIP_PLAN_ONLY: the run stops after the assembly
};

// Builds the whole tower. Every error of a called builder stops the run with
// its debug form; the assembly's own stops are RunErrors ("initial repeated
// placement probe was already consumed", "encoder layer has profile stages",
// "encoder layer has a compute phase", "encoder layer has a terminal residual
// add", "encoder layer has a profile region", "attention kernels of encoder
// layer {} are not covered by the compiled attention variants") plus those of
// the diagnostics settings, read first.
EncoderGraph assemble_encoder_graph(EncoderGraphRequest request, const ipu_models::SiglipWeights& weights,
                                    const Environment& env);

// Adds the layer [start, end of the schedule) to the last entry when it can
// share that region's code body (same finite-check flag, same projection
// kinds, same phase kinds, and exchanges that move data in the same phases
// as the region's first instance); otherwise opens the entry
// "siglip_encoder_layer_{}" numbered by the entries before it.
void join_repeated_region(std::vector<RepeatedRegionEntry>& entries, const ipu_compiler::Schedule& schedule,
                          bool checked, const SiglipEncoderPrecision& precision, std::size_t start);

// The regions with at least two instances, in entry order, when
// IPU_SIGLIP_ENABLE_TEMPLATES (default 1) is not 0; else none. Logs
// "SigLIP static template region" (name, layers "first..last", instances)
// for each.
std::vector<ipu_runtime::StaticTemplateRegion> static_template_regions(
    const std::vector<RepeatedRegionEntry>& entries, const Environment& env);

// With IPU_SIGLIP_DUMP_MAP_ATTENTION set, one line per task placement and
// then per key/value placement of batch 0, head 5, to `out`.
void dump_map_attention_placement(const ipu_compiler::attention::FlashAttentionPlan& plan,
                                  const Environment& env, std::ostream& out);

}  // namespace marwen
