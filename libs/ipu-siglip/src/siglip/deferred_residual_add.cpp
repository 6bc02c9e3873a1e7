/*
 * Detaches a schedule's trailing residual add so that it can either be folded into a later affine
 * LayerNorm or be put back at the end of the schedule. defer_terminal_residual_add recognises a
 * tail made of an empty exchange phase followed by a compute phase of in-place add_f16 commands.
 * It records each command's (destination, source) pair and removes both phases. The returned
 * DeferredResidualAdd is passed by value to either fuse_deferred_residual_into_layer_norm or
 * materialize_deferred_residual_add. The first rewrites the LayerNorm commands of the first
 * matching phase into the fused kernel. The second re-appends the held phases after extending
 * tensor lifetimes.
 */
#include "ipu_runtime/siglip/deferred_residual_add.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <string_view>

#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::siglip {
namespace {

using ipu_compiler::KernelCommand;
using ipu_compiler::KernelCommandPtr;
using ipu_compiler::Phase;
using ipu_compiler::SpecializationKey;
using ipu_compiler::TensorId;

// kAdd and kLayerNorm are matched against command keys; the other three strings are written into
// every command that fuse_command rewrites.
constexpr std::string_view kAdd = "add_f16";
constexpr std::string_view kLayerNorm = "layer_norm_affine_f16";
constexpr std::string_view kFusedLayerNorm = "add_layer_norm_affine_f16";
constexpr std::string_view kFusedFamily = "add-and-normalize";
constexpr std::string_view kFusedLabel = "fused residual add and LayerNorm";

bool runs_kernel(const KernelCommandPtr& command, std::string_view kernel) {
  return command->key && command->key->kernel == kernel;
}

// A non-empty compute phase whose commands all run `kernel`.
bool is_compute_of(const Phase& phase, std::string_view kernel) {
  const auto* compute = phase.if_compute();
  // The emptiness test matters because all_of is true on an empty range, so an empty compute phase
  // would otherwise match any kernel.
  return compute != nullptr && !compute->commands.empty() &&
         std::ranges::all_of(compute->commands, [&](const auto& c) { return runs_kernel(c, kernel); });
}

// The held tail must have no transfers in its exchange phase, so removing the pair moves no data
// between tiles.
bool is_empty_exchange(const Phase& phase) {
  const auto* exchange = phase.if_exchange();
  return exchange != nullptr && exchange->transfers.empty();
}

std::size_t find_layer_norm_phase(const ipu_compiler::Schedule& schedule, std::size_t first_phase) {
  for (std::size_t index = first_phase; index < schedule.phases.size(); ++index) {
    if (is_compute_of(schedule.phases[index], kLayerNorm)) return index;
  }
  fail("deferred residual add has no following affine LayerNorm");
}

// Keys are the add destinations, which are also the add's input 0. LayerNorm commands are later
// looked up by their first input, and a destination seen twice fails instead of keeping one
// source.
absl::flat_hash_map<TensorId, TensorId> source_by_destination(const DeferredResidualAdd& held) {
  absl::flat_hash_map<TensorId, TensorId> sources;
  sources.reserve(held.residual_pairs.size());
  for (const auto& [destination, source] : held.residual_pairs) {
    if (!sources.emplace(destination, source).second)
      fail("deferred residual add has duplicate destination shards");
  }
  return sources;
}

// Inserts `source` as input 1 and renames the command to the fused kernel,
// copying the command and its key first.
void fuse_command(KernelCommandPtr& command, TensorId source) {
  ipu_compiler::with_edit(command, [&](KernelCommand& edited) {
    // Inserting at position 1 keeps input 0 as the LayerNorm's main input and makes the residual
    // the second operand. The caller only gets here for commands with at least one input.
    edited.inputs.insert(edited.inputs.begin() + 1, source);
    ipu_compiler::with_edit(edited.key, [](SpecializationKey& key) {
      key.kernel = kFusedLayerNorm;
      key.family = kFusedFamily;
    });
    edited.metadata["label"] = kFusedLabel;
  });
}

// Moves the last two phases out. (g++ 12 reports the moved-from variant
// storage of Phase as maybe uninitialised here, wrongly.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
DeferredResidualAdd take_tail(std::vector<Phase>& phases, std::vector<std::pair<TensorId, TensorId>> pairs) {
  DeferredResidualAdd held{std::move(pairs), std::move(phases[phases.size() - 2]), std::move(phases.back())};
  // Erasing must come after both moves because the moved-from elements are still in the vector
  // until then.
  phases.erase(phases.end() - 2, phases.end());
  return held;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

}  // namespace

std::optional<DeferredResidualAdd> defer_terminal_residual_add(ipu_compiler::Schedule& schedule) {
  auto& phases = schedule.phases;
  if (phases.size() < 2 || !is_compute_of(phases.back(), kAdd) ||
      !is_empty_exchange(phases[phases.size() - 2])) {
    return std::nullopt;
  }
  std::vector<std::pair<TensorId, TensorId>> pairs;
  for (const auto& command : phases.back().compute().commands) {
    // Once the phase pattern matches, a command that is not a two-input add writing into its first
    // input is an error, not a nullopt. The schedule is still unmodified at this point.
    if (command->inputs.size() != 2 || command->output != command->inputs[0]) {
      fail("terminal residual add has an incompatible command ABI");
    }
    pairs.emplace_back(command->inputs[0], command->inputs[1]);
  }
  return take_tail(phases, std::move(pairs));
}

void fuse_deferred_residual_into_layer_norm(ipu_compiler::Schedule& schedule, std::size_t first_phase,
                                            DeferredResidualAdd held) {
  const std::size_t target = find_layer_norm_phase(schedule, first_phase);
  auto& commands = schedule.phases[target].compute().commands;
  if (held.residual_pairs.size() != commands.size())
    fail("deferred residual add and LayerNorm shard counts differ");
  const auto sources = source_by_destination(held);
  for (auto& command : commands) {
    const auto source = command->inputs.empty() ? sources.end() : sources.find(command->inputs.front());
    if (source == sources.end()) fail("deferred residual add has no source for a LayerNorm shard");
    // The fused kernel reads the residual on the LayerNorm's own tile and in the target phase,
    // replacing the removed add.
    if (!schedule.allocations.is_live_at(source->second, command->tile, target)) {
      fail("deferred residual source is not colocated with LayerNorm");
    }
    fuse_command(command, source->second);
  }
}

void materialize_deferred_residual_add(ipu_compiler::Schedule& schedule, DeferredResidualAdd held) {
  auto* compute = held.compute_phase.if_compute();
  if (compute == nullptr) fail("deferred residual tail has no compute phase");
  const std::uint64_t n = schedule.phases.size();

  absl::flat_hash_set<TensorId> tensors;
  for (const auto& [destination, source] : held.residual_pairs) tensors.insert({destination, source});
  std::vector<std::size_t> early;
  for (const std::size_t index : schedule.allocations.indices_for_tensors(tensors)) {
    const auto& record = schedule.allocations[index];
    // Allocations of any destination or source tensor that end before n + 2 are extended;
    // open-ended ones are left alone. With 40 phases, the exchange lands at 40, the add at 41, and
    // the lifetimes are raised to 42.
    if (!record.has_open_end() && record.live_until < n + 2) early.push_back(index);
  }
  if (!early.empty()) schedule.allocations.set_live_until(early, n + 2);

  // This is set through the pointer into held before the move so that the compute phase carries
  // its new index n + 1 into the schedule.
  compute->operation = n + 1;
  schedule.phases.push_back(std::move(held.exchange_phase));
  schedule.phases.push_back(std::move(held.compute_phase));
}

}  // namespace ipu_runtime::siglip
