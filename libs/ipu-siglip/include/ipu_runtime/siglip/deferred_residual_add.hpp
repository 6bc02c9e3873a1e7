// The deferred residual add: every encoder layer ends with the residual add
// of its MLP output into the residual stream, an exchange phase that moves
// nothing and a compute phase of in-place "add_f16" commands. The run program
// takes those two phases off the schedule after each layer, folds the add
// into the next layer's first LayerNorm (whose commands then read both terms
// as "add_layer_norm_affine_f16"), and after the last layer puts the held
// phases back at the end of the schedule. At most one add is held at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "ipu_compiler/core/phase.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/tensor_id.hpp"

namespace ipu_runtime::siglip {

// The residual add taken off the end of a schedule; its phases belong to no
// schedule while it is held.
struct DeferredResidualAdd {
  // (destination, source) per add_f16 command, in command order: the
  // residual-stream shard added into in place (input 0 and output) and the
  // shard added to it (input 1).
  std::vector<std::pair<ipu_compiler::TensorId, ipu_compiler::TensorId>> residual_pairs;
  ipu_compiler::Phase exchange_phase;  // without transfers
  ipu_compiler::Phase compute_phase;   // the add_f16 commands
};

// Takes the last two phases off the schedule when they are an exchange phase
// without transfers followed by a non-empty compute phase of "add_f16"
// commands only; nothing (and the schedule untouched) otherwise. Throws
// RuntimeError "terminal residual add has an incompatible command ABI", with
// the schedule unchanged, when a command is not an in-place add of two
// inputs. Allocations and live ranges are not touched.
std::optional<DeferredResidualAdd> defer_terminal_residual_add(ipu_compiler::Schedule& schedule);

// Folds the held add into the first compute phase at or after `first_phase`
// whose commands are all "layer_norm_affine_f16": each command gets the
// source paired with its first input as its second input and becomes
// "add_layer_norm_affine_f16" (family "add-and-normalize", label "fused
// residual add and LayerNorm"); shared commands and keys are copied first.
// The held phases are dropped in every case. Throws RuntimeError "deferred
// residual add has no following affine LayerNorm", "deferred residual add and
// LayerNorm shard counts differ", "deferred residual add has duplicate
// destination shards" (these three change nothing), "deferred residual add
// has no source for a LayerNorm shard" and "deferred residual source is not
// colocated with LayerNorm" (a source must be live on the command's tile at
// the LayerNorm phase); commands rewritten before the failing one stay
// rewritten.
void fuse_deferred_residual_into_layer_norm(ipu_compiler::Schedule& schedule, std::size_t first_phase,
                                            DeferredResidualAdd held);

// Appends the held phases at phase count n (exchange at n, compute at n + 1
// with operation identifier n + 1) and stretches every bounded live range of
// a paired tensor's records to end no earlier than n + 2. Throws RuntimeError
// "deferred residual tail has no compute phase", with the schedule unchanged,
// when the held compute slot holds an exchange phase.
void materialize_deferred_residual_add(ipu_compiler::Schedule& schedule, DeferredResidualAdd held);

}  // namespace ipu_runtime::siglip
