// Host exchange programs: the tile programs that receive or send host packets,
// the request program that asks for host traffic for a set of tiles, and the
// wrappers that turn a tile program into a host operation. Called by the host
// transfer planner with physical tile numbers.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace ipu_exchange {

// A tile's program receiving a host-to-tile transfer, and the packet words
// (header, descriptor per packet) to place at its staging address. Only the
// last header keeps bits 26 and 27.
struct HostToTileProgram {
  std::vector<std::uint32_t> program;
  std::vector<std::uint32_t> packet_words;
};

// A tile's program sending a tile-to-host transfer, and the packet words to
// place at its staging address: header and descriptor per packet, then the
// completion pair.
struct TileToHostProgram {
  std::vector<std::uint32_t> program;
  std::vector<std::uint32_t> packet_words;
};

// The request program for host traffic and its two tile masks (rows 0-11 in
// mask 0, rows 12-27 in mask 1, two bits per row).
struct HostXreqProgram {
  std::vector<std::uint32_t> program;
  std::array<std::uint32_t, 2> masks{};
};

HostToTileProgram assemble_host_to_tile_target_program(std::uint16_t tile, std::uint32_t tile_address,
                                                       std::uint32_t host_offset, std::uint32_t length,
                                                       std::uint32_t staging_address);

TileToHostProgram assemble_tile_to_host_target_program(std::uint16_t tile, std::uint32_t tile_address,
                                                       std::uint32_t host_offset, std::uint32_t length,
                                                       std::uint32_t staging_address,
                                                       std::uint32_t completion_address);

// `targets` are physical tiles; `address` is where the two masks are placed.
HostXreqProgram assemble_host_xreq_program_for_targets(std::span<const std::uint16_t> targets,
                                                       std::uint32_t address);

// Wraps `program` (ending with the return word) as a host operation of `tile`
// opened by `entry_word`.
std::vector<std::uint32_t> wrap_host_operation(std::uint16_t tile, std::span<const std::uint32_t> program,
                                               std::uint32_t entry_word);
// wrap_host_operation with the host target entry word 0x41800007.
std::vector<std::uint32_t> wrap_host_target_operation(std::uint16_t tile,
                                                      std::span<const std::uint32_t> program);
// wrap_host_operation with the host xreq entry word 0x4180000F.
std::vector<std::uint32_t> wrap_host_xreq_operation(std::uint16_t tile,
                                                    std::span<const std::uint32_t> program);

// Wraps a local program (at least its two leading words and the return) as an
// xreq operation that also sends the two words at `send_address`.
std::vector<std::uint32_t> wrap_combined_host_operation(std::uint16_t tile,
                                                        std::span<const std::uint32_t> program,
                                                        std::uint32_t send_address);

}  // namespace ipu_exchange
