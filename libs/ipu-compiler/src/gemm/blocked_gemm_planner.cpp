// The blocked GEMM planner: block homes, then the waves of jobs.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "gemm/gemm_geometry.hpp"
#include "gemm/gemm_homes.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/gemm/blocked_gemm.hpp"

namespace ipu_compiler {

namespace tile_memory = ipu_exchange::tile_memory;
namespace {

using gemm_detail::GemmGeometry;

// Shares one key object between commands with equal keys.
class KeyCache {
 public:
  // try_emplace stores a null pointer only for a new key. The shared object is then built from the
  // stored copy, so equal keys always return the same pointer.
  SpecializationKeyPtr get(SpecializationKey key) {
    auto [it, inserted] = keys_.try_emplace(std::move(key), nullptr);
    if (inserted) it->second = make_specialization_key(it->first);
    return it->second;
  }

 private:
  std::unordered_map<SpecializationKey, SpecializationKeyPtr> keys_;
};

// Appends phases and allocation records for one wave at a time to the caller's vectors. Position p
// in a wave runs on tile p, and job j is output block j in row-major order.
class WavePlanner {
 public:
  WavePlanner(const BlockedGemmConfig& config, const GemmGeometry& geometry,
              const gemm_detail::GemmHomes& homes, std::vector<AllocationRecord>& records,
              std::vector<Phase>& phases)
      : config_(config), g_(geometry), homes_(homes), records_(records), phases_(phases) {
    // Tensor ids are assigned in ranges above the a + b + c block ids. With a = b = c = 4,
    // accumulators are 12 to 15, scratch 16 to 19, staged chunks 20 to 27 and in-place reads 28 to
    // 35, since each job gets two chunk ids.
    const std::uint64_t a = g_.left_count();
    const std::uint64_t b = g_.right_count();
    const std::uint64_t c = g_.output_count();
    accumulator_base_ = a + b + c;
    scratch_base_ = a + b + 2 * c;
    chunk_base_ = a + b + 3 * c;
    in_place_base_ = a + b + 5 * c;
  }

  void plan_wave(std::uint64_t wave) {
    const std::uint64_t jobs = g_.output_count();
    const std::uint64_t first_job = wave * g_.tiles;
    // The last wave may be partial: with 10 jobs on 4 tiles, wave 2 starts at job 8 and has 2
    // positions.
    const std::uint64_t positions = std::min<std::uint64_t>(g_.tiles, jobs - first_job);
    // Positions become uint16 tile indices, so a wave wider than 65536 is rejected.
    if (positions > 65536) throw CompileError::graph("GEMM wave tile overflow");
    const std::uint64_t s = phases_.size();
    // Each subwave adds one exchange phase and one compute phase, so the store's exchange phase
    // lands 2 × subwaves past the current phase count.
    const std::uint64_t store_exchange = s + 2 * std::uint64_t{g_.subwaves};

    for (std::uint64_t p = 0; p < positions; ++p) {
      const std::uint64_t j = first_job + p;
      const auto r = static_cast<std::uint32_t>(j / g_.column_blocks);
      // A single tile stores in place and reads the accumulator in the store
      // compute phase, so it lives one phase longer there.
      const bool in_place = output_tile(j) == p;
      records_.push_back(AllocationRecord{
          .kind = AllocationKind::home(),
          .tensor = TensorId(accumulator_base_ + j),
          .tile = static_cast<std::uint16_t>(p),
          .address = tile_memory::kInterleavedStart,
          .bytes = g_.output_bytes(r),
          .live_from = s,
          .live_until = store_exchange + (in_place ? 2 : 1),
      });
    }

    // Inner blocks are grouped blocks_per_subwave at a time, and the last group may be shorter.
    // With 5 inner blocks and 2 per subwave, the groups are [0,2), [2,4) and [4,5).
    for (std::uint32_t i0 = 0; i0 < g_.inner_blocks; i0 += g_.blocks_per_subwave) {
      const std::uint32_t i1 = std::min(i0 + g_.blocks_per_subwave, g_.inner_blocks);
      plan_subwave_exchange(first_job, positions, i0, i1);
      plan_subwave_compute(wave, first_job, positions, i0, i1);
    }
    plan_store(wave, first_job, positions);
  }

 private:
  std::uint64_t output_tile(std::uint64_t j) const { return (j + 1) % g_.tiles; }

  // Each inner block of the subwave gets its own staging slot in the exchange window. The left
  // block is staged at the slot start and the right block at left_max_bytes past it. A block
  // already on the destination tile is not sent.
  void plan_subwave_exchange(std::uint64_t first_job, std::uint64_t positions, std::uint32_t i0,
                             std::uint32_t i1) {
    Phase::Exchange exchange;
    for (std::uint32_t i = i0; i < i1; ++i) {
      const std::uint32_t slot = tile_memory::kExchangeWindowStart + (i - i0) * g_.slot_bytes;
      for (std::uint64_t p = 0; p < positions; ++p) {
        const std::uint64_t j = first_job + p;
        const std::uint64_t r = j / g_.column_blocks;
        const std::uint64_t c = j % g_.column_blocks;
        // Left homes are indexed by row block then inner block, and right homes by inner block
        // then column block.
        const BlockPlacement& left = homes_.left[r * g_.inner_blocks + i];
        const auto destination = static_cast<std::uint16_t>(p);
        if (left.tile != destination) {
          exchange.transfers.push_back(Transfer{.staging = slot,
                                                .tensor = left.tensor,
                                                .bytes = g_.left_bytes(static_cast<std::uint32_t>(r)),
                                                .source = left.tile,
                                                .destination = destination});
        }
        const BlockPlacement& right = homes_.right[std::uint64_t{i} * g_.column_blocks + c];
        if (right.tile != destination) {
          exchange.transfers.push_back(Transfer{.staging = slot + g_.left_max_bytes,
                                                .tensor = right.tensor,
                                                .bytes = g_.right_bytes,
                                                .source = right.tile,
                                                .destination = destination});
        }
      }
    }
    phases_.emplace_back(std::move(exchange));
  }

  void plan_subwave_compute(std::uint64_t wave, std::uint64_t first_job, std::uint64_t positions,
                            std::uint32_t i0, std::uint32_t i1) {
    // The compute phase's operation is its own index in the phase list.
    const std::uint64_t index = phases_.size();
    const bool expand = config_.data_type == GemmDataType::F16F8Weights;
    Phase::Compute compute;
    compute.operation = index;
    compute.commands.reserve(std::uint64_t{i1 - i0} * positions * (expand ? 2 : 1));
    if (expand) {
      // Each position gets one scratch home at the same address, live only during this compute
      // phase. Every inner block of the subwave expands into it, writing the expanded weights just
      // before the GEMM command that reads them.
      for (std::uint64_t p = 0; p < positions; ++p) {
        records_.push_back(AllocationRecord{.kind = AllocationKind::home(),
                                            .tensor = TensorId(scratch_base_ + first_job + p),
                                            .tile = static_cast<std::uint16_t>(p),
                                            .address = g_.scratch_address,
                                            .bytes = g_.expanded_bytes,
                                            .live_from = index,
                                            .live_until = index + 1});
      }
    }
    for (std::uint32_t i = i0; i < i1; ++i) {
      for (std::uint64_t p = 0; p < positions; ++p) {
        const std::uint64_t j = first_job + p;
        const auto r = static_cast<std::uint32_t>(j / g_.column_blocks);
        const auto c = static_cast<std::uint32_t>(j % g_.column_blocks);
        const BlockPlacement& left = homes_.left[std::uint64_t{r} * g_.inner_blocks + i];
        const BlockPlacement& right = homes_.right[std::uint64_t{i} * g_.column_blocks + c];
        const auto tile = static_cast<std::uint16_t>(p);
        TensorId weight = right.tensor;
        if (expand) {
          weight = TensorId(scratch_base_ + j);
          compute.commands.push_back(expansion_command(wave, i, right.tensor, weight, tile));
        }
        compute.commands.push_back(
            gemm_command(wave, r, c, i, left.tensor, weight, TensorId(accumulator_base_ + j), tile));
      }
    }
    phases_.emplace_back(std::move(compute));
  }

  void plan_store(std::uint64_t wave, std::uint64_t first_job, std::uint64_t positions) {
    const std::uint64_t x = phases_.size();
    // Chunks keep each transfer within kMaxTransferBytes. With chunk_rows = 4, a 6-row block is
    // stored as chunks of 4 and 2 rows, with k = 0 and 1.
    const std::uint32_t chunk_rows = tile_memory::kMaxTransferBytes / g_.row_pitch;
    Phase::Exchange exchange;
    Phase::Compute compute;
    compute.operation = x + 1;
    for (std::uint64_t p = 0; p < positions; ++p) {
      const std::uint64_t j = first_job + p;
      const auto r = static_cast<std::uint32_t>(j / g_.column_blocks);
      const auto c = static_cast<std::uint32_t>(j % g_.column_blocks);
      const BlockPlacement& output = homes_.output[j];
      const auto tile = static_cast<std::uint16_t>(p);
      const bool in_place = output.tile == tile;
      const std::uint32_t rows = g_.rows_of(r);
      std::uint64_t k = 0;
      for (std::uint32_t o = 0; o < rows; o += chunk_rows, ++k) {
        const std::uint32_t e = std::min(chunk_rows, rows - o);
        const std::uint32_t b = e * g_.row_pitch;
        const TensorId staged(chunk_base_ + 2 * j + k);
        TensorId read = staged;
        // In the in-place case, the chunk lives on the accumulator only for the store compute
        // phase, and no transfer is emitted.
        if (in_place) {
          // The chunk is already on the output's tile: the copy reads it from
          // the accumulator instead of receiving it from itself.
          read = TensorId(in_place_base_ + 2 * j + k);
          records_.push_back(
              AllocationRecord{.kind = AllocationKind::home_alias(TensorId(accumulator_base_ + j)),
                               .tensor = read,
                               .tile = tile,
                               .address = tile_memory::kInterleavedStart + o * g_.row_pitch,
                               .bytes = b,
                               .live_from = x + 1,
                               .live_until = x + 2});
        } else {
          // When the output is on another tile, the chunk is aliased on the accumulator for the
          // exchange phase and sent from the local tile.
          records_.push_back(
              AllocationRecord{.kind = AllocationKind::home_alias(TensorId(accumulator_base_ + j)),
                               .tensor = staged,
                               .tile = tile,
                               .address = tile_memory::kInterleavedStart + o * g_.row_pitch,
                               .bytes = b,
                               .live_from = x,
                               .live_until = x + 1});
        }
        // On the output tile, the staged id aliases the output home at the chunk's row offset for
        // the store compute phase, where the copy writes it.
        records_.push_back(AllocationRecord{.kind = AllocationKind::home_alias(output.tensor),
                                            .tensor = staged,
                                            .tile = output.tile,
                                            .address = output.address + o * g_.row_pitch,
                                            .bytes = b,
                                            .live_from = x + 1,
                                            .live_until = x + 2});
        if (!in_place) {
          exchange.transfers.push_back(
              Transfer{.staging = tile_memory::kExchangeWindowStart + o * g_.row_pitch,
                       .tensor = staged,
                       .bytes = b,
                       .source = tile,
                       .destination = output.tile});
        }
        // The copy runs on the output's tile. It reads either the received chunk or the
        // accumulator alias and writes into the output home.
        compute.commands.push_back(
            copy_command(wave, r, c, output.row_start, o, e, b, read, staged, output.tile));
      }
    }
    phases_.emplace_back(std::move(exchange));
    phases_.emplace_back(std::move(compute));
  }

  KernelCommandPtr expansion_command(std::uint64_t wave, std::uint32_t i, TensorId weight, TensorId scratch,
                                     std::uint16_t tile) {
    const bool profile = config_.profile_metadata;
    KernelCommand command;
    command.inputs = {weight, weight};
    // The arguments are the element count of one weight block and the input scale as a byte; the
    // native-FP8 path in fp8_scales later overwrites the second argument with each block's scale.
    command.arguments = {g_.block_dimension * g_.inner_block_dimension,
                         static_cast<std::uint8_t>(config_.input_scale)};
    SpecializationKey key{
        .kernel = "expand_f8_f143_to_f16", .family = "weight-expansion", .alignment = 4, .worker_count = 6};
    // Without profiling, the key has no values, so every expansion command shares one key object.
    if (profile) key.values = {g_.inner_block_dimension, g_.block_dimension};
    command.key = keys_.get(std::move(key));
    command.output = scratch;
    command.tile = tile;
    if (profile) {
      command.metadata = {{"label", "expand FP8 weights to FP16"},
                          {"wave", fmt::to_string(wave)},
                          {"inner_block", fmt::to_string(i)},
                          {"bytes", fmt::to_string(g_.expanded_bytes)}};
    }
    return make_kernel_command(std::move(command));
  }

  KernelCommandPtr gemm_command(std::uint64_t wave, std::uint32_t r, std::uint32_t c, std::uint32_t i,
                                TensorId left, TensorId weight, TensorId accumulator, std::uint16_t tile) {
    const GemmDataType type = config_.data_type;
    const std::uint32_t rows = g_.rows_of(r);
    KernelCommand command;
    command.inputs = {left, weight};
    if (type == GemmDataType::F8F143) {
      // The summed scale is kept as 6 bits; a sum of -3 becomes 61.
      command.arguments = {static_cast<std::uint32_t>(config_.input_scale + config_.weight_scale) & 0x3fu};
    }
    KernelAbi abi{.input_one_class = type == GemmDataType::F16F8Weights,
                  .output_access = g_.output_bytes(r),
                  .input0_access = g_.left_bytes(r),
                  .input1_access = type == GemmDataType::F16F8Weights ? g_.expanded_bytes : g_.right_bytes,
                  .output_extra = 0,
                  .input0_extra = type == GemmDataType::F32 ? 32u : 16u,
                  .input1_extra = 0};
    // The kernel name also depends on whether i is the first inner block and whether this row
    // block has the small row count, so those commands get separate keys.
    command.key = keys_.get(
        SpecializationKey{.values = {rows, g_.inner_block_dimension, g_.block_dimension},
                          .kernel = std::string(kernel_operation(type, i == 0, rows == g_.small_rows)),
                          .family = "blocked-gemm",
                          .abi = abi,
                          .alignment = 32,
                          .worker_count = 6});
    command.output = accumulator;
    command.tile = tile;
    if (config_.profile_metadata) {
      command.metadata = {{"label", fmt::format("GEMM block ({}, {}) inner block {}", r, c, i)},
                          {"wave", fmt::to_string(wave)},
                          {"output_block_row", fmt::to_string(r)},
                          {"output_block_column", fmt::to_string(c)},
                          {"inner_block", fmt::to_string(i)},
                          {"row_start", fmt::to_string(g_.row_start(r))},
                          {"rows", fmt::to_string(rows)},
                          {"output_bytes", fmt::to_string(g_.output_bytes(r))},
                          {"block_dimension", fmt::to_string(g_.block_dimension)},
                          {"inner_block_dimension", fmt::to_string(g_.inner_block_dimension)}};
    }
    return make_kernel_command(std::move(command));
  }

  KernelCommandPtr copy_command(std::uint64_t wave, std::uint32_t r, std::uint32_t c, std::uint32_t row_start,
                                std::uint32_t o, std::uint32_t e, std::uint32_t b, TensorId read,
                                TensorId staged, std::uint16_t tile) {
    const bool profile = config_.profile_metadata;
    KernelCommand command;
    command.inputs = {read, read};
    // The arguments are the chunk's 8-byte word count, that count divided among 6 workers, and the
    // remainder. For b = 960, they are 120, 20 and 0.
    command.arguments = {b / 8, b / 48, (b / 8) % 6};
    SpecializationKey key{.kernel = "copy_u64", .family = "gemm-output", .alignment = 8, .worker_count = 6};
    if (profile) {
      // With profiling, the family names the wave and the row range, so profiled copies get their
      // own keys instead of sharing one.
      key.family = fmt::format("output-wave-{}-rows-{}..{}", wave, o, o + e);
      key.values = {b / 8};
    }
    command.key = keys_.get(std::move(key));
    command.output = staged;
    command.tile = tile;
    if (profile) {
      command.metadata = {{"label", fmt::format("store GEMM block ({}, {}) rows {}..{}", r, c, o, o + e)},
                          {"wave", fmt::to_string(wave)},
                          {"output_block_row", fmt::to_string(r)},
                          {"output_block_column", fmt::to_string(c)},
                          {"row_start", fmt::to_string(row_start + o)},
                          {"rows", fmt::to_string(e)},
                          {"bytes", fmt::to_string(b)}};
    }
    return make_kernel_command(std::move(command));
  }

  const BlockedGemmConfig& config_;
  const GemmGeometry& g_;
  const gemm_detail::GemmHomes& homes_;
  std::vector<AllocationRecord>& records_;
  std::vector<Phase>& phases_;
  KeyCache keys_;
  std::uint64_t accumulator_base_ = 0;
  std::uint64_t scratch_base_ = 0;
  std::uint64_t chunk_base_ = 0;
  std::uint64_t in_place_base_ = 0;
};

}  // namespace

BlockedGemmPlan plan_blocked_gemm(BlockedGemmConfig config) {
  const GemmGeometry geometry = gemm_detail::gemm_geometry(config);
  std::vector<AllocationRecord> records;
  // The block homes' records come first; the wave planner then appends its records after them.
  gemm_detail::GemmHomes homes = gemm_detail::place_gemm_homes(config, geometry, records);

  const std::uint64_t jobs = geometry.output_count();
  // The wave count is the number of jobs divided by the tile count, rounded up; 10 jobs on 4 tiles
  // take 3 waves.
  const std::uint64_t waves = (jobs + geometry.tiles - 1) / geometry.tiles;
  std::vector<Phase> phases;
  phases.reserve((2 * std::uint64_t{geometry.subwaves} + 2) * waves);
  WavePlanner planner(config, geometry, homes, records, phases);
  for (std::uint64_t w = 0; w < waves; ++w) planner.plan_wave(w);

  BlockedGemmPlan plan;
  plan.schedule.phases = std::move(phases);
  plan.schedule.allocations = AllocationStore(std::move(records));
  plan.schedule.tile_count = config.tile_count;
  // The planner holds references to homes, so the blocks are moved out only after every wave has
  // been planned.
  plan.left_blocks = std::move(homes.left);
  plan.right_blocks = std::move(homes.right);
  plan.output_blocks = std::move(homes.output);
  return plan;
}

}  // namespace ipu_compiler
