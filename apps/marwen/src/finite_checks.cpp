// Finite-value check commands and the placement of their result buffers.
#include "marwen/finite_checks.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "ipu_common/fatal.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/free_regions.hpp"
#include "marwen/run_error.hpp"

namespace marwen {
namespace {

using ipu_compiler::AllocationRecord;
using ipu_compiler::OccupiedIntervals;
using ipu_compiler::SramInterval;

// [smallest start, largest end) over the transient regions.
SramInterval transient_span(const ipu_compiler::MemoryPolicy& policy) {
  // Placement cannot proceed without transient SRAM, so an empty region list throws a memory
  // compile error.
  if (policy.transient_regions.empty()) throw ipu_compiler::CompileError::memory("finite checks need SRAM");
  // Starting at the maximum start and a zero end lets the first region set both. The span also
  // covers any gaps between regions.
  SramInterval span{std::numeric_limits<std::uint32_t>::max(), 0};
  for (const auto& region : policy.transient_regions) {
    span.start = std::min(span.start, region.start);
    span.end = std::max(span.end, region.end);
  }
  return span;
}

// Phase is the first member, so the defaulted comparison orders by phase, then stage, then
// placement index, which gives a deterministic order.
struct CheckRef {
  std::uint64_t phase;
  std::size_t stage;
  std::size_t placement;

  friend auto operator<=>(const CheckRef&, const CheckRef&) = default;
};

std::vector<CheckRef> checks_in_phase_order(const std::vector<FiniteCheckStage>& stages) {
  std::vector<CheckRef> refs;
  for (std::size_t s = 0; s < stages.size(); ++s) {
    for (std::size_t i = 0; i < stages[s].placements.size(); ++i) {
      refs.push_back({stages[s].placements[i].phase, s, i});
    }
  }
  // Grouping by phase lets place_finite_check_buffers rebuild tile occupancy once per phase
  // instead of once per check.
  std::sort(refs.begin(), refs.end());
  return refs;
}

void set_check_output(ipu_compiler::Schedule& schedule, const FiniteCheckPlacement& check,
                      ipu_compiler::TensorId output) {
  if (check.phase >= schedule.phases.size()) ipu_common::fatal("finite-check phase is out of range");
  auto* compute = schedule.phases[check.phase].if_compute();
  // The phase was a compute phase when the check was appended, so any other kind here is treated
  // as an internal error.
  if (compute == nullptr) {
    fail_check("internal error: entered unreachable code: finite-check phase changed kind");
  }
  if (check.command >= compute->commands.size()) ipu_common::fatal("finite-check command is out of range");
  ipu_compiler::with_edit(compute->commands[check.command],
                          [&](ipu_compiler::KernelCommand& command) { command.output = output; });
}

}  // namespace

ipu_compiler::KernelCommandPtr finite_check_command(const ipu_compiler::rowwise::RowShardPlacement& shard) {
  // The single argument is the element count, computed in 32 bits; for example, 64 rows by 768
  // columns gives 49152.
  return ipu_compiler::make_kernel_command(ipu_compiler::KernelCommand{
      .inputs = {shard.tensor},
      .arguments = {std::uint32_t{shard.rows} * shard.columns},
      .key = ipu_compiler::make_specialization_key(ipu_compiler::SpecializationKey{
          .values = {shard.rows, shard.columns},
          .kernel = "check_finite_f16",
          .family = "finite-check",
          .abi = std::nullopt,
          .alignment = 8,
          .worker_count = 6,
      }),
      .output = kUnplacedFiniteCheckOutput,
      .metadata = {{"label", "check FP16 finiteness"},
                   {"row_start", std::to_string(shard.row_start)},
                   {"rows", std::to_string(shard.rows)}},
      .tile = shard.tile,
  });
}

std::vector<FiniteCheckPlacement> append_finite_checks_at_phase(
    std::vector<ipu_compiler::Phase>& phases, std::size_t phase,
    std::span<const ipu_compiler::rowwise::RowShardPlacement> shards) {
  if (phase >= phases.size()) ipu_common::fatal("finite-check phase is past the schedule's end");
  // An empty shard list returns here, before the phase is required to be a compute phase.
  if (shards.empty()) return {};
  auto* compute = phases[phase].if_compute();
  if (compute == nullptr) fail_check("finite checks require a compute phase");
  std::vector<FiniteCheckPlacement> placements;
  placements.reserve(shards.size());
  for (const auto& shard : shards) {
    placements.push_back(
        {.phase = phase, .command = compute->commands.size(), .address = 0, .tile = shard.tile});
    compute->commands.push_back(finite_check_command(shard));
  }
  return placements;
}

// Must run after the checks are appended and after the schedule's other allocations are recorded,
// since both the commands and the occupancy queries depend on them.
void place_finite_check_buffers(ipu_compiler::Schedule& schedule, const ipu_compiler::MemoryPolicy& policy,
                                std::vector<FiniteCheckStage>& stages) {
  const SramInterval span = transient_span(policy);
  // Each check gets its own new tensor id, counted up from the next free id.
  std::uint64_t fresh = schedule.allocations.next_tensor_id().value;
  // Buffers placed by this pass are not in schedule.allocations until the extend at the end, so
  // they are tracked per tile here.
  std::vector<OccupiedIntervals> placed(schedule.tile_count);
  std::vector<OccupiedIntervals> occupied;
  std::vector<AllocationRecord> records;
  std::optional<std::uint64_t> current_phase;
  for (const CheckRef& ref : checks_in_phase_order(stages)) {
    FiniteCheckPlacement& check = stages[ref.stage].placements[ref.placement];
    if (check.tile >= schedule.tile_count) ipu_common::fatal("finite-check tile is out of range");
    // On a new phase, occupancy is queried for allocations live from this phase onward within the
    // transient span. Earlier placed buffers stay live to the open end, so they are merged in as
    // occupied.
    if (current_phase != ref.phase) {
      current_phase = ref.phase;
      occupied = schedule.allocations.occupied_intervals_by_tile(
          schedule.tile_count, ref.phase, ipu_compiler::kOpenEnd, span.start, span.end);
      for (std::size_t tile = 0; tile < placed.size(); ++tile) {
        if (placed[tile].empty()) continue;
        occupied[tile].insert(occupied[tile].end(), placed[tile].begin(), placed[tile].end());
        ipu_compiler::normalize_occupied_intervals(occupied[tile]);
      }
    }
    check.address = ipu_compiler::allocate_from_occupied_arenas(
        occupied[check.tile], kFiniteCheckResultBytes, policy.transient_regions, kFiniteCheckResultAlignment);
    placed[check.tile].push_back({check.address, check.address + kFiniteCheckResultBytes});
    // The record keeps the buffer live from the check's phase to the open end, matching the
    // interval added to placed.
    records.push_back({.kind = ipu_compiler::AllocationKind::home(),
                       .tensor = ipu_compiler::TensorId(fresh),
                       .tile = check.tile,
                       .address = check.address,
                       .bytes = kFiniteCheckResultBytes,
                       .live_from = check.phase,
                       .live_until = ipu_compiler::kOpenEnd});
    set_check_output(schedule, check, ipu_compiler::TensorId(fresh));
    ++fresh;
  }
  // All records join the schedule's allocations in one step after every check is placed.
  schedule.allocations.extend(std::move(records));
}

}  // namespace marwen
