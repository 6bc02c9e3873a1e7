// Exchange, sync and idle profile steps: how one tile's exchange steps (the
// wait before the exchange and the exchange itself) and its idle compute
// phases are named and described in a cycle profile, with metadata telling a
// profile reader which tensors moved, how many bytes, which kernel the
// exchange feeds and what the rest of the chip did while the tile idled.
// The per-tile profile preparation calls these; it describes compute steps
// itself.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_package/profile_report.hpp"

namespace ipu_runtime {

// Sample markers of one lowered step: [0] = 1 when a sample is taken before
// the step, [1] = 1 when one is taken after it.
using SampleMarker = std::array<std::uint8_t, 2>;
using SampleMarkers = std::vector<SampleMarker>;

// One metadata entry: integers in decimal, texts copied.
inline ipu_package::ProfileMetadata profile_metadata(std::string_view key, std::string_view value) {
  return {std::string(key), std::string(value)};
}
template <std::integral T>
ipu_package::ProfileMetadata profile_metadata(std::string_view key, T value) {
  return {std::string(key), fmt::format("{}", value)};
}

// The exchange step of `tile` in phase `phase`: its sends and receives there
// (none when the phase is not an exchange phase), named after the next
// compute phase's kernel ("exchange for {kernel} ({role})") or
// "exchange phase {phase}". Third index = epoch, kind Exchange. Throws the
// integer-conversion error for a phase or epoch beyond 32 bits.
ipu_package::ProfileStep exchange_profile_step(const ipu_compiler::Schedule& schedule, std::uint16_t tile,
                                               std::uint32_t slot, std::size_t phase, std::size_t epoch,
                                               bool active);

// Appends the two steps of the exchange step `step_index` of `program` (which
// must be one): "sync before {exchange}" (kind Sync, sets marker byte 0) and
// the exchange step (sets marker byte 1). With `phase_filter` the exchange
// step keeps only its counts, sums, "active" and the "next_" entries.
void append_exchange_profile(const ipu_compiler::Schedule& schedule,
                             const ipu_compiler::LoweredTileProgram& program,
                             std::vector<ipu_package::ProfileStep>& steps, SampleMarkers& markers,
                             std::size_t step_index, bool phase_filter);

// A compute phase in which the tile runs nothing: "idle during {kernel}
// ({role})" after the phase's first command, with the metadata every
// command of the phase shares, or "idle compute op {operation}". Kind Idle.
ipu_package::ProfileStep idle_compute_profile_step(const ipu_compiler::Schedule& schedule, std::uint32_t slot,
                                                   std::uint64_t operation, std::size_t phase);

}  // namespace ipu_runtime
