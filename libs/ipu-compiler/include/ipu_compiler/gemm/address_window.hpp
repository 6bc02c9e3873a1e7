// Groups per-tile staging needs into waves that each fit one tile's address
// window (the exchange staging window [0x50000, 0x58000) in practice). Used
// by the GEMM over row-sharded inputs to split its input staging into rounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ipu_compiler::placement {

// One operation's need in one tile's window: the byte counts of the buffers
// it stages there, in order.
struct WindowRequirement {
  std::vector<std::uint32_t> sizes;
  std::uint16_t tile = 0;
};

// Waves of requirement indices, in order: each wave packs, per tile, the
// pending requirements that still fit [start, end) with every buffer aligned;
// a requirement that does not fit waits for a later wave. Throws CompileError
// (Memory) on invalid arguments, a cursor overflow, or a requirement that
// fits no empty window.
std::vector<std::vector<std::size_t>> partition_address_window(
    const std::vector<WindowRequirement>& requirements, std::uint16_t tiles, std::uint32_t start,
    std::uint32_t end, std::uint32_t alignment);

}  // namespace ipu_compiler::placement
