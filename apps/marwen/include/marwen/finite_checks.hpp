// Finite-value checks: device calls of the "check_finite_f16" codelet that
// scan one FP16 row shard each and write a 24-byte result record (six 32-bit
// words) saying whether every element is finite. The encoder graph assembly
// adds them at chosen stage boundaries; once the whole graph exists their
// result buffers are placed in the transient regions of the encoder's memory
// policy, live to the end of the program, so the host reads them back after
// the run through one output binding per stage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipu_compiler/core/phase.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/memory/memory_policy.hpp"

namespace marwen {

// Bytes and alignment of one check's result buffer.
inline constexpr std::uint32_t kFiniteCheckResultBytes = 24;
inline constexpr std::uint32_t kFiniteCheckResultAlignment = 8;

// The output a check command names until its buffer is placed.
inline constexpr ipu_compiler::TensorId kUnplacedFiniteCheckOutput{~std::uint64_t{0}};

// Where one checked shard's command and result buffer live.
struct FiniteCheckPlacement {
  std::uint64_t phase = 0;    // the compute phase holding the command
  std::uint64_t command = 0;  // the command's index in that phase's list
  std::uint32_t address = 0;  // result buffer; 0 until placed
  std::uint16_t tile = 0;     // the shard's and the command's tile

  friend bool operator==(const FiniteCheckPlacement&, const FiniteCheckPlacement&) = default;
};

// One checked stage boundary: its name and its shards' placements in shard order.
struct FiniteCheckStage {
  std::string name;
  std::vector<FiniteCheckPlacement> placements;
};

// The check command of one shard (output: the unplaced placeholder).
ipu_compiler::KernelCommandPtr finite_check_command(const ipu_compiler::rowwise::RowShardPlacement& shard);

// Appends one check command per shard at the end of compute phase `phase` and
// returns their placements in shard order. A phase index past the end stops
// the process (a programming error); an exchange phase stops the run with
// "finite checks require a compute phase". No shards: nothing changes.
std::vector<FiniteCheckPlacement> append_finite_checks_at_phase(
    std::vector<ipu_compiler::Phase>& phases, std::size_t phase,
    std::span<const ipu_compiler::rowwise::RowShardPlacement> shards);

// Places every check's result buffer (24 bytes, 8-aligned, in the policy's
// transient regions, clear of everything live from the check's phase on and
// of the buffers placed before it), fills in the placements' addresses, adds
// one open-ended Home record per buffer and points each check command at it.
// Stops with the memory error "finite checks need SRAM" when the policy has
// no transient region (checks or not), with the allocator's error when a
// tile has no room, and with "internal error: entered unreachable code:
// finite-check phase changed kind" when a check's phase is no longer a
// compute phase.
void place_finite_check_buffers(ipu_compiler::Schedule& schedule, const ipu_compiler::MemoryPolicy& policy,
                                std::vector<FiniteCheckStage>& stages);

}  // namespace marwen
