// The patch embedding: GEMM plan, host tensors, bias-and-position phase and
// the relayout into row shards.
#include "marwen/patch_embedding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "ipu_compiler/core/free_regions.hpp"
#include "ipu_compiler/core/kernel_command.hpp"
#include "ipu_compiler/core/phase.hpp"
#include "ipu_compiler/lifetime/tensor_lifetime.hpp"
#include "ipu_compiler/rowwise/blocked_to_row_shards.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/blocked_data/block_order.hpp"
#include "ipu_runtime/blocked_data/blocked_matrix.hpp"
#include "marwen/env_readers.hpp"
#include "marwen/run_error.hpp"

namespace marwen {
namespace {

namespace tile_memory = ipu_exchange::tile_memory;

using ipu_compiler::AllocationRecord;
using ipu_compiler::BlockPlacement;
using ipu_compiler::Schedule;

// Both the column block and the inner block of the GEMM are this many elements wide. The row block
// is the only block size the caller chooses.
constexpr std::uint16_t kBlockColumns = 64;
// The relayout starts at the highest Home end rounded up to a multiple of this. For example, an
// end of 1000 gives a base of 1024.
constexpr std::uint32_t kRelayoutAlignment = 32;

// The f32 values a host tensor reads, checked against the largest index its
// elements use.
std::vector<float> source_values(std::vector<float> values, std::string_view name, std::size_t needed) {
  // Only a short tensor fails. Values beyond the count needed are accepted and simply never read.
  if (values.size() < needed) {
    fail_check("{} has {} values but the patch embedding reads {}: element outside the tensor", name,
               values.size(), needed);
  }
  return values;
}

// Holds the four f32 tensors the embedding reads. Each has already been checked to hold every
// element its index function can reach.
struct SourceTensors {
  std::vector<float> pixels;
  std::vector<float> weight;
  std::vector<float> bias;
  std::vector<float> position;
};

// The pixel check covers one image of channels × image_size² values, because patch_pixel_index
// maps every row back into that one image through row % sequence_length. The weight must hold
// hidden_size × inner values, the bias hidden_size, and the position table sequence_length ×
// hidden_size.
SourceTensors read_sources(const ipu_models::SiglipWeights& weights,
                           const ipu_models::TensorArchive& reference, const PatchGeometry& g) {
  SourceTensors s;
  s.pixels = source_values(reference.tensor_f32("pixel_values"), "pixel_values",
                           g.channels * g.image_size * g.image_size);
  s.weight = source_values(weights.tensor_f32("vision_model.embeddings.patch_embedding.weight"),
                           "vision_model.embeddings.patch_embedding.weight", g.hidden_size * g.inner);
  s.bias = source_values(weights.tensor_f32("vision_model.embeddings.patch_embedding.bias"),
                         "vision_model.embeddings.patch_embedding.bias", g.hidden_size);
  s.position =
      source_values(weights.tensor_f32("vision_model.embeddings.position_embedding.weight"),
                    "vision_model.embeddings.position_embedding.weight", g.sequence_length * g.hidden_size);
  return s;
}

// Plans a product of a rows × patch_inner_dimension matrix and a patch_inner_dimension ×
// hidden_size matrix in f16, spread over the whole C600 tile count. Every block is placed inside
// the data window, and both scales stay zero.
ipu_compiler::BlockedGemmConfig gemm_config(const RunSizes& sizes, std::uint16_t row_block) {
  return ipu_compiler::BlockedGemmConfig{
      .rows = sizes.rows,
      .inner_dimension = sizes.patch_inner_dimension,
      .columns = sizes.hidden_size,
      .block_dimension = kBlockColumns,
      .inner_block_dimension = kBlockColumns,
      .row_block_dimension = row_block,
      .tile_count = ipu_exchange::kC600TileCount,
      .data_base = tile_memory::kDataWindowStart,
      .data_limit = tile_memory::kDataWindowEnd,
      .data_type = ipu_compiler::GemmDataType::F16,
      .input_scale = 0,
      .weight_scale = 0,
      .profile_metadata = true,
  };
}

// Encodes the matrix to f16 bytes block by block in the given order, asking element(row, column)
// for each value. The bytes are pushed under name with an f16 binding of two bytes per element.
// rows and columns give the full logical shape that the blocks tile.
void push_blocked_input(ipu_runtime::siglip::HostTensorSet& set, std::string_view name, std::uint16_t rows,
                        std::uint16_t columns, std::span<const BlockPlacement> blocks,
                        ipu_runtime::blocked_data::BlockOrder order, const auto& element) {
  auto bytes = ipu_runtime::blocked_data::blocked_matrix_f16(blocks, order, element);
  set.push_input(ipu_runtime::blocked_data::block_binding_typed(name, rows, columns, blocks, "f16", 2),
                 std::move(bytes));
}

// The command's output is the GEMM output block itself, so the add updates the result in place.
// For a 64 × 64 block, bytes is 8192: bytes/4 gives 2048 four-byte words, bytes/24 gives 341 (2048
// divided by the key's six workers), and 2048 % 6 gives 2 left over.
ipu_compiler::KernelCommandPtr bias_command(const BlockPlacement& output, ipu_compiler::TensorId bias,
                                            std::uint32_t bytes,
                                            const ipu_compiler::SpecializationKeyPtr& key) {
  return ipu_compiler::make_kernel_command(ipu_compiler::KernelCommand{
      .inputs = {output.tensor, bias},
      .arguments = {bytes / 4, bytes / 24, (bytes / 4) % 6},
      .key = key,
      .output = output.tensor,
      .metadata = {{"label", "patch bias and learned position"},
                   {"row_start", std::to_string(output.row_start)},
                   {"column_start", std::to_string(output.column_start)}},
      .tile = output.tile,
  });
}

// Shares one "add_f16" key per block shape.
ipu_compiler::SpecializationKeyPtr bias_key(
    std::map<std::pair<std::uint16_t, std::uint16_t>, ipu_compiler::SpecializationKeyPtr>& keys,
    const BlockPlacement& block) {
  // operator[] inserts a null key the first time a shape is seen, and the branch then fills it.
  // Each distinct rows × columns pair therefore gets one key, however many blocks share that
  // shape.
  auto& key = keys[{block.rows, block.columns}];
  if (!key) {
    key = ipu_compiler::make_specialization_key(ipu_compiler::SpecializationKey{
        .values = {block.rows, block.columns},
        .kernel = "add_f16",
        .family = "patch-position-bias",
        .abi = std::nullopt,
        .alignment = 4,
        .worker_count = 6,
    });
  }
  return key;
}

// Places one bias block per output block (bottom-up in the data window,
// clear of everything live in phases 0..p and of the earlier bias blocks),
// pushes their Home records and appends the compute phase of the in-place
// adds. Returns the bias blocks in output block order.
std::vector<BlockPlacement> append_bias_phase(Schedule& schedule, std::span<const BlockPlacement> outputs) {
  // p is the index the new compute phase will take. The bias blocks are kept live up to and
  // through that phase.
  const std::uint64_t p = schedule.phases.size();
  // Ids are handed out locally, counting up from t, one per bias block in output order.
  std::uint64_t t = schedule.allocations.next_tensor_id().value;
  // The records of each tile that meet phases 0..p, kept current as bias
  // blocks are placed, so every block searches only its own tile's records.
  std::map<std::uint16_t, std::vector<AllocationRecord>> live_by_tile;
  for (const AllocationRecord& record : schedule.allocations) {
    // Records that do not meet phases 0..p cannot collide with a bias block, so they are left out
    // of the search.
    if (record.meets(0, p + 1)) live_by_tile[record.tile].push_back(record);
  }
  // The search runs bottom-up from the start of the data window, in 8-byte steps.
  const ipu_compiler::SramArena arena{.start = tile_memory::kDataWindowStart,
                                      .end = tile_memory::kDataWindowEnd,
                                      .alignment = 8,
                                      .top_down = false};
  std::map<std::pair<std::uint16_t, std::uint16_t>, ipu_compiler::SpecializationKeyPtr> keys;
  std::vector<BlockPlacement> bias_blocks;
  bias_blocks.reserve(outputs.size());
  ipu_compiler::Phase::Compute compute{.commands = {}, .operation = p};
  for (const BlockPlacement& output : outputs) {
    // Each f16 element takes two bytes, so a 64 × 64 block needs 8192.
    const std::uint32_t bytes = std::uint32_t{output.rows} * output.columns * 2;
    // A tile with no live records gets an empty list here. Its first bias block therefore has
    // nothing to avoid except the arena bounds.
    auto& live = live_by_tile[output.tile];
    const std::uint32_t address = ipu_compiler::find_free_region(live, output.tile, bytes, 0, p + 1, arena);
    // The bias block keeps the output's tile, shape and coordinates, so the host fill and the add
    // command line up with it. Only the tensor and the address change.
    BlockPlacement bias = output;
    bias.tensor = ipu_compiler::TensorId(t);
    bias.address = address;
    // The Home record runs from phase 0 to p + 1, the same window the search checked for overlap.
    const AllocationRecord record{.kind = ipu_compiler::AllocationKind::home(),
                                  .tensor = bias.tensor,
                                  .tile = output.tile,
                                  .address = address,
                                  .bytes = bytes,
                                  .live_from = 0,
                                  .live_until = p + 1};
    schedule.allocations.push(record);
    // Adding the record to the tile's list stops the next bias block on this tile from overlapping
    // this one.
    live.push_back(record);
    compute.commands.push_back(bias_command(output, bias.tensor, bytes, bias_key(keys, output)));
    bias_blocks.push_back(bias);
    ++t;
  }
  // The phase goes after every phase already in the schedule, so the adds see finished GEMM
  // outputs.
  schedule.phases.emplace_back(std::move(compute));
  return bias_blocks;
}

}  // namespace

// sequence_length is grid² and inner is channels × patch_size². For example, 3 channels with a
// patch of 16 give an inner of 768.
PatchGeometry PatchGeometry::of(const ipu_models::SiglipVisionConfig& config) {
  PatchGeometry g;
  g.grid = config.patch_grid();
  g.sequence_length = g.grid * g.grid;
  g.channels = config.num_channels;
  g.patch_size = config.patch_size;
  g.image_size = config.image_size;
  g.hidden_size = config.hidden_size;
  g.inner = g.channels * g.patch_size * g.patch_size;
  return g;
}

// k runs channel first, then row within the patch, then column, which is the same k order
// patch_weight_index reads. Example with patch 16, grid 14, image 224, sequence_length 196, row
// 15, k 300: patch 15, c = 1, y = 16 + 44/16 = 18, x = 16 + 44%16 = 28, giving (224 + 18) × 224 +
// 28 = 54236. Any k at or past inner is padding.
std::optional<std::size_t> patch_pixel_index(const PatchGeometry& g, std::size_t row, std::size_t k) {
  if (k >= g.inner) return std::nullopt;
  const std::size_t area = g.patch_size * g.patch_size;
  const std::size_t patch = row % g.sequence_length;
  const std::size_t c = k / area;
  const std::size_t y = g.patch_size * (patch / g.grid) + (k % area) / g.patch_size;
  const std::size_t x = g.patch_size * (patch % g.grid) + k % g.patch_size;
  return (c * g.image_size + y) * g.image_size + x;
}

// The weight is read as hidden_size rows of inner values: n picks the row and k the offset within
// it. Any k past inner returns nothing, which the caller turns into a zero.
std::optional<std::size_t> patch_weight_index(const PatchGeometry& g, std::size_t k, std::size_t n) {
  if (k >= g.inner) return std::nullopt;
  return n * g.inner + k;
}

// Rows repeat every sequence_length. For example, row 200 with a sequence_length of 196 reads
// position 4.
std::size_t position_index(const PatchGeometry& g, std::size_t row, std::size_t n) {
  return (row % g.sequence_length) * g.hidden_size + n;
}

// Takes the single highest Home end in the data window across all tiles. The base is therefore
// shared by every tile and lies above each tile's Home records.
std::uint32_t relayout_base(const ipu_compiler::AllocationStore& allocations) {
  std::uint64_t end = 0;
  for (const AllocationRecord& record : allocations) {
    if (record.kind.is_home() && record.address >= tile_memory::kDataWindowStart) {
      end = std::max<std::uint64_t>(end, std::uint64_t{record.address} + record.bytes);
    }
  }
  // With no Home record in the window, the relayout starts at the window start itself.
  if (end == 0) return tile_memory::kDataWindowStart;
  const std::uint64_t base = (end + kRelayoutAlignment - 1) / kRelayoutAlignment * kRelayoutAlignment;
  if (base > std::numeric_limits<std::uint32_t>::max()) {
    fail_check("patch embedding relayout base {}: out of range integral type conversion attempted", base);
  }
  return static_cast<std::uint32_t>(base);
}

PatchEmbeddingPlan plan_patch_embedding(const ipu_models::SiglipWeights& weights,
                                        const ipu_models::TensorArchive& reference, const RunSizes& sizes,
                                        std::uint16_t row_block) {
  const PatchGeometry g = PatchGeometry::of(weights.config());
  // The converted value is discarded here.
  to_u16(weights.sequence_length(), "SigLIP sequence length");
  PatchEmbeddingPlan out{.plan = ipu_compiler::plan_blocked_gemm(gemm_config(sizes, row_block)),
                         .host_tensors = {},
                         .output_shards = {}};
  // The sources are read after the GEMM plan. The plan's left and right blocks decide which
  // elements the callbacks below are asked for.
  const SourceTensors s = read_sources(weights, reference, g);
  auto& plan = out.plan;

  push_blocked_input(out.host_tensors, "patches", sizes.rows, sizes.patch_inner_dimension, plan.left_blocks,
                     ipu_runtime::blocked_data::kPatchInputOrder, [&](std::uint16_t row, std::uint16_t k) {
                       const auto at = patch_pixel_index(g, row, k);
                       // Padding columns past inner become zero, so they add nothing to the
                       // product.
                       return at ? s.pixels[*at] : 0.0f;
                     });
  push_blocked_input(out.host_tensors, "patch_weight", sizes.patch_inner_dimension, sizes.hidden_size,
                     plan.right_blocks, ipu_runtime::blocked_data::kGemmWeightOrder,
                     [&](std::uint16_t k, std::uint16_t n) {
                       const auto at = patch_weight_index(g, k, n);
                       return at ? s.weight[*at] : 0.0f;
                     });

  // The bias phase must be appended before relayout_base runs. Its new Home records count toward
  // the highest end the relayout starts above.
  const auto bias_blocks = append_bias_phase(plan.schedule, plan.output_blocks);
  push_blocked_input(out.host_tensors, "position_bias", sizes.rows, sizes.hidden_size, bias_blocks,
                     ipu_runtime::blocked_data::kBiasOrder, [&](std::uint16_t row, std::uint16_t n) {
                       // The bias is folded into the position table on the host. Each output block
                       // therefore needs a single in-place add, not two.
                       return s.position[position_index(g, row, n)] + s.bias[n];
                     });

  const ipu_compiler::rowwise::C16ToA16RowShardConfig relayout{
      .sram_base = relayout_base(plan.schedule.allocations),
      .sram_limit = tile_memory::kDataWindowEnd,
      .columns = sizes.hidden_size};
  out.output_shards =
      ipu_compiler::rowwise::append_c16_to_a16_row_shards(plan.schedule, plan.output_blocks, relayout);

  // These lifetimes are ended only after the relayout phase, which reads the output blocks, has
  // been appended. The bias blocks already carry their own live_until of p + 1.
  ipu_compiler::rowwise::end_tensor_lifetimes(plan.schedule, plan.left_blocks);
  ipu_compiler::rowwise::end_tensor_lifetimes(plan.schedule, plan.right_blocks);
  ipu_compiler::rowwise::end_tensor_lifetimes(plan.schedule, plan.output_blocks);
  return out;
}

}  // namespace marwen
