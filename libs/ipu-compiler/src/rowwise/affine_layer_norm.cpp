/*
 * Appends an FP16 affine LayerNorm, optionally fused with a residual add, to a schedule as one
 * exchange phase followed by one compute phase. check_request validates shards, residuals and
 * policy before anything is changed. choose_parameter_owner then picks the tile that keeps the
 * scale and shift rows, through the policy's owner selection so recorded and replayed runs agree,
 * and record_parameters adds them as home allocations live from phase 0. Each input shard gets an
 * output buffer in its tile's transient regions, the parameters are sent once to each non-owner
 * tile, and one kernel command per shard is added. Tensor ids run consecutively: scale, shift,
 * then one output per shard.
 */
#include "ipu_compiler/rowwise/affine_layer_norm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "rowwise/kernel_keys.hpp"

namespace ipu_compiler::rowwise {

namespace tile_memory = ipu_exchange::tile_memory;
namespace {

bool same_shard(const RowShardPlacement& a, const RowShardPlacement& b) {
  // Columns and tensor are ignored here; residuals_match adds the column check itself.
  return a.tile == b.tile && a.row_start == b.row_start && a.rows == b.rows;
}

// The first residual on the input's tile with its row start and rows.
const RowShardPlacement* matching_residual(const RowShardPlacement& input,
                                           std::span<const RowShardPlacement> residuals) {
  for (const RowShardPlacement& residual : residuals) {
    if (same_shard(input, residual)) return &residual;
  }
  return nullptr;
}

bool valid_regions(std::span<const SramRegion> regions) {
  // An empty list is rejected, and so is any region whose start is not below its end.
  return !regions.empty() &&
         std::ranges::all_of(regions, [](const SramRegion& r) { return r.start < r.end; });
}

// [lowest start, highest end) of a region list.
std::pair<std::uint32_t, std::uint32_t> region_window(std::span<const SramRegion> regions) {
  // An empty list would give the inverted window [max, 0); callers only pass lists that
  // valid_regions accepted. Example: [64, 128) and [256, 512) give [64, 512).
  std::uint32_t start = std::numeric_limits<std::uint32_t>::max();
  std::uint32_t end = 0;
  for (const SramRegion& region : regions) {
    start = std::min(start, region.start);
    end = std::max(end, region.end);
  }
  return {start, end};
}

bool shapes_are_compatible(std::span<const RowShardPlacement> inputs, const AffineLayerNormConfig& config,
                           std::uint16_t tile_count, std::uint32_t epsilon_word) {
  if (inputs.empty()) return false;
  const std::uint16_t columns = inputs.front().columns;
  // Columns must be a positive multiple of 16 shared by every shard: 48 passes, while 40 fails
  // since 40 % 16 = 8.
  if (columns == 0 || columns % 16 != 0) return false;
  for (const RowShardPlacement& shard : inputs) {
    if (shard.columns != columns || shard.tile >= tile_count || shard.address % 8 != 0) {
      return false;
    }
  }
  if (config.sram_base % 8 != 0 || config.sram_base >= config.sram_limit) return false;
  if (!std::isfinite(config.epsilon)) return false;
  // A word of 0 comes from an epsilon that is NaN or rounds to zero or below, so it is rejected
  // here.
  return epsilon_word >= 1 && epsilon_word <= kLargestLayerNormEpsilonWord;
}

struct ParameterCandidate {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
};

// Tiles whose resident regions can take the parameters at the phases from
// `phase` on, in tile order, with the address each would get.
std::vector<ParameterCandidate> parameter_candidates(const Schedule& schedule, const MemoryPolicy& policy,
                                                     std::uint64_t phase, std::uint32_t parameter_bytes) {
  // Occupancy is gathered only inside the window spanning all resident regions, over phases from
  // `phase` to the open end, since the parameters stay live from then on.
  const auto [window_start, window_end] = region_window(policy.resident_regions);
  std::vector<OccupiedIntervals> occupied = schedule.allocations.occupied_intervals_by_tile(
      schedule.tile_count, phase, kOpenEnd, window_start, window_end);
  std::vector<ParameterCandidate> candidates;
  for (std::size_t tile = 0; tile < occupied.size(); ++tile) {
    try {
      // The allocation is made on this tile's own copy, which is then discarded; only the address
      // is kept.
      const std::uint32_t address =
          allocate_from_occupied_arenas(occupied[tile], parameter_bytes, policy.resident_regions, 8);
      candidates.push_back({static_cast<std::uint16_t>(tile), address});
    } catch (const CompileError&) {
      // This tile has no room; others may.
    }
  }
  return candidates;
}

// Bytes of the allocations live before `until` that start inside a resident
// region, per tile.
std::vector<std::uint64_t> resident_load_by_tile(const Schedule& schedule, const MemoryPolicy& policy,
                                                 std::uint64_t until) {
  return schedule.allocations.bytes_by_tile_starting_in(schedule.tile_count, policy.resident_regions, until);
}

std::uint64_t total_length(const OccupiedIntervals& intervals) {
  std::uint64_t total = 0;
  for (const SramInterval& interval : intervals) total += interval.end - interval.start;
  return total;
}

// Every input shard has a residual with the same tile, row start, rows and
// columns, and the lists are equally long.
bool residuals_match(std::span<const RowShardPlacement> inputs,
                     std::span<const RowShardPlacement> residuals) {
  // Empty inputs fail, and the two lists must have equal length.
  return !inputs.empty() && inputs.size() == residuals.size() &&
         std::ranges::all_of(inputs, [&](const RowShardPlacement& input) {
           return std::ranges::any_of(residuals, [&](const RowShardPlacement& residual) {
             return same_shard(input, residual) && input.columns == residual.columns;
           });
         });
}

// Checks the residuals, the policy and the shards; returns the epsilon word.
std::uint32_t check_request(const Schedule& schedule, std::span<const RowShardPlacement> inputs,
                            std::optional<std::span<const RowShardPlacement>> residuals,
                            const AffineLayerNormConfig& config, const MemoryPolicy& policy) {
  // The residual check runs before the policy and shape checks, so a residual mismatch is reported
  // even when other checks would also fail.
  if (residuals && !residuals_match(inputs, *residuals)) {
    throw CompileError::graph("fused residual LayerNorm requires matching colocated row shards");
  }
  if (!valid_regions(policy.resident_regions) || !valid_regions(policy.transient_regions)) {
    throw CompileError::memory("invalid tile-memory policy");
  }
  // The word is computed before the shape check because that check needs it to reject 0 and values
  // above kLargestLayerNormEpsilonWord.
  const std::uint32_t epsilon_word = layer_norm_epsilon_word(config.epsilon);
  if (!shapes_are_compatible(inputs, config, schedule.tile_count, epsilon_word)) {
    throw CompileError::graph(
        "appended FP16 affine layer norm has incompatible row shards, SRAM, or epsilon");
  }
  return epsilon_word;
}

// The parameters' owner tile and address: least resident load, then a tile
// that already holds an input shard, then the lower tile; recorded or replayed
// through the policy's resident placement session.
ParameterCandidate choose_parameter_owner(const Schedule& schedule, std::span<const RowShardPlacement> inputs,
                                          const MemoryPolicy& policy, std::uint32_t parameter_bytes) {
  const std::uint64_t phase_count = schedule.phases.size();
  // Load counts allocations live before phase_count + 1, the index the new compute phase will
  // take. Candidates are searched from phase_count, the index of the new exchange phase.
  const std::vector<std::uint64_t> load = resident_load_by_tile(schedule, policy, phase_count + 1);
  const std::vector<ParameterCandidate> candidates =
      parameter_candidates(schedule, policy, phase_count, parameter_bytes);
  if (candidates.empty()) {
    fail_memory("no tile can hold the {}-byte affine LayerNorm parameters", parameter_bytes);
  }
  absl::flat_hash_set<std::uint16_t> input_tiles;
  for (const RowShardPlacement& shard : inputs) input_tiles.insert(shard.tile);
  // Lower tuples win. With tiles 2 and 5 both at load 100 and only tile 5 holding an input, (100,
  // false, 5) < (100, true, 2), so tile 5 is chosen.
  const auto rank = [&](const ParameterCandidate& c) {
    return std::make_tuple(load[c.tile], !input_tiles.contains(c.tile), c.tile);
  };
  const ParameterCandidate& chosen =
      *std::ranges::min_element(candidates, [&](const auto& a, const auto& b) { return rank(a) < rank(b); });

  // The policy may return a tile other than chosen.tile, for example a replayed, shifted owner. So
  // the result is looked up again among the candidates and must be one where the parameters fit.
  const std::uint16_t owner = policy.select_repeated_resident_owner(
      ResidentOwnerKey{ResidentOwnerKind::AffineLayerNorm, parameter_bytes}, schedule.tile_count,
      chosen.tile);
  const auto owned =
      std::ranges::find_if(candidates, [&](const ParameterCandidate& c) { return c.tile == owner; });
  if (owned == candidates.end()) {
    fail_memory("replayed affine LayerNorm owner tile {} cannot hold {} bytes", owner, parameter_bytes);
  }
  ipu_common::log::debug("ipu_compiler", "affine LayerNorm parameter owner",
                         {{"tile", owner},
                          {"address", owned->address},
                          {"bytes", parameter_bytes},
                          {"candidate_tile", chosen.tile},
                          {"candidates", candidates.size()}});
  // The returned address is the one computed for the owner's own candidate, not for chosen.tile.
  return *owned;
}

// The scale (row 0) and shift (row 1) of the parameter matrix on the owner.
struct Parameters {
  TensorId scale{};
  TensorId shift{};
  std::uint16_t owner = 0;
  std::uint32_t address = 0;
  std::uint32_t row_bytes = 0;
};

// Records the parameters as a resident home with the shift as its alias and
// returns their placements.
std::vector<RowShardPlacement> record_parameters(Schedule& schedule, const Parameters& p,
                                                 std::uint16_t columns) {
  // One home allocation of 2 × row_bytes spans both rows, live from phase 0 to the open end. The
  // shift is added as an alias of the scale inside it.
  schedule.allocations.push(AllocationRecord{.kind = AllocationKind::home(),
                                             .tensor = p.scale,
                                             .tile = p.owner,
                                             .address = p.address,
                                             .bytes = 2 * p.row_bytes,
                                             .live_from = 0,
                                             .live_until = kOpenEnd});
  schedule.allocations.push(AllocationRecord{.kind = AllocationKind::home_alias(p.scale),
                                             .tensor = p.shift,
                                             .tile = p.owner,
                                             .address = p.address + p.row_bytes,
                                             .bytes = p.row_bytes,
                                             .live_from = 0,
                                             .live_until = kOpenEnd});
  // Each placement is one row on the owner: the scale as row 0 at address and the shift as row 1
  // at address + row_bytes.
  return {RowShardPlacement{p.owner, 0, 1, columns, p.scale, p.address},
          RowShardPlacement{p.owner, 1, 1, columns, p.shift, p.address + p.row_bytes}};
}

// Places one output shard in the tile's transient regions.
std::uint32_t place_output(OccupiedIntervals& working, const RowShardPlacement& input, std::uint32_t bytes,
                           std::uint64_t phase, const MemoryPolicy& policy) {
  try {
    // `working` is updated by the allocation, so later shards on the same tile are placed around
    // this output instead of over it.
    return allocate_from_occupied_arenas(working, bytes, policy.transient_regions, 8);
  } catch (const CompileError& error) {
    fail_memory(
        "cannot place {}-byte LayerNorm output on tile {} for rows {}..{} at phase {} ({} "
        "occupied bytes across {} ranges): {}",
        bytes, input.tile, input.row_start, std::uint32_t{input.row_start} + input.rows, phase,
        total_length(working), working.size(), error.what());
  }
}

// Sends the scale and shift to a tile that does not own them, once per phase
// however many of its shards read them.
void send_parameters(Phase::Exchange& exchange, absl::flat_hash_set<std::uint16_t>& sent, const Parameters& p,
                     std::uint16_t tile) {
  // The owner already holds the rows locally. insert().second is false for a tile already served,
  // so a second shard on that tile adds no transfer.
  if (tile == p.owner || !sent.insert(tile).second) return;
  exchange.transfers.push_back(Transfer{.staging = tile_memory::kExchangeWindowStart,
                                        .tensor = p.scale,
                                        .bytes = p.row_bytes,
                                        .source = p.owner,
                                        .destination = tile});
  // Both rows are staged at the start of the exchange window, the shift right after the scale,
  // together using 2 × row_bytes of it.
  exchange.transfers.push_back(Transfer{.staging = tile_memory::kExchangeWindowStart + p.row_bytes,
                                        .tensor = p.shift,
                                        .bytes = p.row_bytes,
                                        .source = p.owner,
                                        .destination = tile});
}

std::uint32_t output_bytes(const RowShardPlacement& input, std::uint16_t columns) {
  // The product is formed in 64 bits so an oversize result is reported, not wrapped. Example: 64
  // rows × 768 columns × 2 = 98304 bytes.
  const std::uint64_t wide_bytes = std::uint64_t{input.rows} * columns * 2;
  if (wide_bytes > std::numeric_limits<std::uint32_t>::max()) {
    throw CompileError::graph(ipu_common::overflow_message("LayerNorm output size"));
  }
  return static_cast<std::uint32_t>(wide_bytes);
}

}  // namespace

std::uint32_t layer_norm_epsilon_word(float epsilon) noexcept {
  // This makes a fixed-point value with 30 fractional bits: 1e-5 × 2^30 ≈ 10737.4, which rounds to
  // 10737.
  const float scaled = std::round(epsilon * 1073741824.0f);  // 2^30, halves away from zero
  // NaN and non-positive results map to 0, which shapes_are_compatible rejects.
  if (std::isnan(scaled) || scaled <= 0.0f) return 0;
  // Values of 2^32 or more saturate to the largest uint32.
  if (scaled >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(scaled);
}

AppendedAffineLayerNorm append_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> inputs, const AffineLayerNormConfig& config,
    const MemoryPolicy& policy) {
  return append_affine_layer_norm_f16_impl(schedule, inputs, std::nullopt, config, policy);
}

AppendedAffineLayerNorm append_add_affine_layer_norm_f16_with_memory_policy(
    Schedule& schedule, std::span<const RowShardPlacement> inputs,
    std::span<const RowShardPlacement> residuals, const AffineLayerNormConfig& config,
    const MemoryPolicy& policy) {
  return append_affine_layer_norm_f16_impl(schedule, inputs, residuals, config, policy);
}

AppendedAffineLayerNorm append_affine_layer_norm_f16_impl(
    Schedule& schedule, std::span<const RowShardPlacement> inputs,
    std::optional<std::span<const RowShardPlacement>> residuals, const AffineLayerNormConfig& config,
    const MemoryPolicy& policy) {
  // All checks run before the schedule is changed, so a rejected request leaves it as it was.
  const std::uint32_t epsilon_word = check_request(schedule, inputs, residuals, config, policy);
  const std::uint64_t phase_count = schedule.phases.size();
  const std::uint16_t columns = inputs.front().columns;
  const std::uint32_t row_bytes = 2 * std::uint32_t{columns};
  // Only the scale id is asked for. The shift takes scale + 1 and output i takes scale + 2 + i,
  // with no further query.
  const TensorId scale = schedule.allocations.next_tensor_id();
  // Example: 768 columns give row_bytes 1536, so the owner must fit 3072 bytes.
  const ParameterCandidate owner = choose_parameter_owner(schedule, inputs, policy, 2 * row_bytes);
  const Parameters parameters{scale, TensorId{scale.value + 1}, owner.tile, owner.address, row_bytes};
  AppendedAffineLayerNorm result;
  result.parameter_placements = record_parameters(schedule, parameters, columns);

  const auto [window_start, window_end] = region_window(policy.transient_regions);
  // Transient occupancy is read from phase_count + 1, the compute phase, after the parameter
  // allocation was pushed, so it is counted wherever it overlaps the window.
  std::vector<OccupiedIntervals> working = schedule.allocations.occupied_intervals_by_tile(
      schedule.tile_count, phase_count + 1, kOpenEnd, window_start, window_end);

  const bool fused = residuals.has_value();
  detail::ShapeKeys keys(fused ? "add_layer_norm_affine_f16" : "layer_norm_affine_f16",
                         fused ? "add-and-normalize" : "normalize", 8);
  const char* label = fused ? "fused residual add and LayerNorm" : "affine LayerNorm";
  Phase::Exchange exchange;
  Phase::Compute compute;
  compute.operation = phase_count + 1;
  absl::flat_hash_set<std::uint16_t> parameters_sent;

  result.output_shards.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const RowShardPlacement& input = inputs[i];
    const std::uint16_t tile = input.tile;
    const TensorId output{scale.value + 2 + i};
    const std::uint32_t bytes = output_bytes(input, columns);
    // working[tile] is in range because shapes_are_compatible required every shard tile below
    // tile_count.
    const std::uint32_t address = place_output(working[tile], input, bytes, phase_count + 1, policy);
    send_parameters(exchange, parameters_sent, parameters, tile);

    result.output_shards.push_back(
        RowShardPlacement{tile, input.row_start, input.rows, columns, output, address});
    schedule.allocations.push(AllocationRecord{.kind = AllocationKind::home(),
                                               .tensor = output,
                                               .tile = tile,
                                               .address = address,
                                               .bytes = bytes,
                                               .live_from = phase_count + 1,
                                               .live_until = kOpenEnd});

    std::vector<TensorId> operands{input.tensor};
    // For the fused kernel, residuals_match has already ensured a residual with the same shard
    // exists, so the lookup is not null.
    if (fused) operands.push_back(matching_residual(input, *residuals)->tensor);
    // The operands are the input, the residual if fused, then the scale; the shift is not listed
    // and sits row_bytes after the scale.
    operands.push_back(scale);
    compute.commands.push_back(make_kernel_command(KernelCommand{
        .inputs = std::move(operands),
        .arguments = {input.rows, columns, epsilon_word},
        .key = keys.get(input.rows, columns),
        .output = output,
        .metadata = detail::shard_metadata(label, input.row_start, input.rows, columns),
        .tile = tile,
    }));
  }

  // The exchange phase goes first so that the parameters reach every reading tile before the
  // compute phase uses them.
  schedule.phases.emplace_back(std::move(exchange));
  schedule.phases.emplace_back(std::move(compute));
  return result;
}

}  // namespace ipu_compiler::rowwise
