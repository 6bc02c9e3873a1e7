// The verification of a full-road run: walks each invocation's host output in
// the order the output bindings were made (detailed diagnostics of the last
// layer, finite-check status words, the post-LayerNorm boundary, the pooling
// head's diagnostics, the final output, the resident weights read back),
// compares every checked stage with the reference activations, prints the
// result lines, logs the errors, optionally writes the final output as a
// logical file, and stops the run when an error limit is exceeded.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_models/tensor_archive.hpp"
#include "ipu_runtime/siglip/encoder_layer.hpp"
#include "marwen/environment.hpp"
#include "marwen/finite_checks.hpp"
#include "marwen/result_lines.hpp"

namespace marwen {

using RowShards = std::vector<ipu_compiler::rowwise::RowShardPlacement>;

// Which of the three final outputs a run produces.
enum class FinalOutputKind {
  Pooled,         // full model with the pooling head: "pooler_output", 12 rows per image
  PostLayerNorm,  // full model, post-norm only: "post_layernorm"
  EncoderPrefix,  // a prefix of the encoder: "encoder_layer_{:02}" of the last layer
};

struct FinalOutput {
  FinalOutputKind kind = FinalOutputKind::EncoderPrefix;
  std::uint64_t rows = 0;
  RowShards shards;
};

// The final output's kind from the full-model and post-norm-only switches.
FinalOutputKind final_output_kind(bool full_model, bool post_norm_only) noexcept;
// Its reference tensor's name.
std::string final_output_reference(FinalOutputKind kind, std::uint64_t layer_count);

// The run's sizes and the fields of the success event.
struct VerificationSizes {
  std::uint64_t image_size = 0;
  std::uint64_t patch_size = 0;
  std::uint64_t batch = 0;
  std::uint64_t sequence = 0;
  std::uint64_t rows = 0;
  std::uint64_t hidden = 0;
  std::uint64_t heads = 0;
  std::uint64_t intermediate = 0;
  std::uint64_t padded_intermediate = 0;
  std::uint64_t inner = 0;      // the patch embedding's inner dimension
  std::uint64_t row_block = 0;  // the run's GEMM row block
  std::uint64_t layer_count = 0;
  bool full_model = false;
};

// What the graph assembly and the host bindings leave for the verification.
// The spans borrow from the run driver's stages, which outlive the check.
struct VerificationPlan {
  VerificationSizes sizes;
  bool detailed_diagnostics = false;
  // The last encoder layer built: its diagnostics (required with detailed
  // diagnostics), second-LayerNorm shards and MLP GeLU blocks.
  std::optional<ipu_runtime::siglip::SiglipEncoderDiagnostics> last_layer_diagnostics;
  RowShards last_layer_norm2;
  std::vector<ipu_compiler::BlockPlacement> last_layer_mlp_gelu;
  std::vector<FiniteCheckStage> finite_checks;
  std::optional<RowShards> post_layernorm;  // bound as a boundary output
  bool map_diagnostics = false;             // the pooling head returned diagnostics
  std::span<const ipu_compiler::attention::FlashAttentionPlan> attention_plans;
  FinalOutput final_output;
  std::vector<std::string> readback_prefixes;
  std::vector<std::uint8_t> readback_bytes;  // the weights bound for readback, in binding order
  std::vector<ipu_runtime::siglip::SiglipEncoderPrecision> precisions;  // one per layer, as built
};

// Runs the checks over the (already cut) host output of `invocations`
// invocations, printing result lines through `lines`. Returns when every
// limit is met; otherwise stops the run (RunError, or the reference
// archive's error for a missing or mistyped reference tensor). Reads
// IPU_SIGLIP_LOGICAL_OUTPUT, IPU_F16_MAX_ERROR and, when the cosine decides,
// IPU_SIGLIP_MIN_COSINE.
void verify_results(const Environment& env, const ipu_models::TensorArchive& reference,
                    const VerificationPlan& plan, std::span<const std::uint8_t> host_output,
                    std::uint32_t invocations, const LineSink& lines = print_result_line);

}  // namespace marwen
