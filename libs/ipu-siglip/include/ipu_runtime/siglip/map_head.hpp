// The attention pooling head of the SigLIP vision tower, appended for a batch
// of images after the post-LayerNorm: a learned probe (replicated to 12 rows
// per image, the least the blocked GEMM accepts in a row shard) attends over
// each image's encoder rows; the attention goes through the output
// projection, which is the residual of a LayerNorm and MLP (fc1, GeLU, fc2);
// the MLP output plus the residual is the pooled output, 12 equal rows per
// image. The run program appends it on its full road and on its
// pooling-head-only road.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"
#include "ipu_models/siglip_weights.hpp"
#include "ipu_runtime/siglip/host_tensor_set.hpp"

namespace ipu_runtime::siglip {

// Probe rows per image on the query side of the head.
inline constexpr std::uint16_t kMapProbeRows = 12;

// Intermediates of the head kept live to the end of the schedule for read-back.
struct SiglipMapDiagnostics {
  std::vector<ipu_compiler::rowwise::RowShardPlacement> attention_heads;    // gathered heads, P x H
  std::vector<ipu_compiler::rowwise::RowShardPlacement> attention_output;   // the residual, P x H
  std::vector<ipu_compiler::rowwise::RowShardPlacement> layer_norm_output;  // P x H
  std::vector<ipu_compiler::BlockPlacement> gelu_output;                    // P x I rounded up to 64
};

struct SiglipMapHead {
  // P = 12 x batch rows of H columns, 12 rows per shard; image b owns rows
  // 12b .. 12b + 11.
  std::vector<ipu_compiler::rowwise::RowShardPlacement> output;
  ipu_compiler::attention::FlashAttentionPlan attention_plan;
  std::optional<SiglipMapDiagnostics> diagnostics;  // only when asked for
};

// Where the head is planned: the GEMM and attention window, the tiles and
// the key/value projection's row block; and whether the input shards must
// stay live to the end (the run reads the post-LayerNorm back after the head).
struct SiglipMapHeadShape {
  std::uint16_t batch = 0;
  std::uint16_t sequence_length = 0;
  std::uint16_t key_value_row_block = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t sram_start = 0;
  std::uint32_t sram_end = 0;
  bool keep_input = false;
};

// Appends the head on the input shards (the post-LayerNorm output, batch x
// sequence length rows of H). The probe's host matrix and the bias blocks go
// to the policy's resident regions, the reblocking, attention and GeLU steps
// to its transient regions; the GEMMs and the LayerNorm take the policy.
// Pushes the input "map.probe" and the weights "map.query", "map.key_value",
// "map.attention_output", "map.mlp_up" (".weight" and ".bias" each),
// the LayerNorm parameters "map.layernorm", "map.mlp_down.weight" and
// "map.mlp_down.bias". Every intermediate ends right after its last reader;
// with diagnostics the input shards, the four diagnostic lists and the
// attention plan's tensors stay live to the end instead; with keep_input the
// input shards do.
// Throws RuntimeError, before anything is appended: "MAP head batch size and
// sequence length must be nonzero", "MAP head input row count exceeds u16",
// "MAP head input shards do not match its batch and sequence dimensions",
// "MAP head probe row count exceeds u16", the integer-conversion error for a
// hidden or padded intermediate size above 65535; the same error for a head
// count above 65535 after the projections; and passes the callees' errors on
// (what was appended before stays).
SiglipMapHead append_siglip_map_head_batched_with_memory_policy(
    ipu_compiler::Schedule& schedule, std::span<const ipu_compiler::rowwise::RowShardPlacement> input,
    const ipu_models::SiglipWeights& weights, const SiglipMapHeadShape& shape,
    const ipu_compiler::MemoryPolicy& policy, bool diagnostics, HostTensorSet& set);

}  // namespace ipu_runtime::siglip
