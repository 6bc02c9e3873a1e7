// The SRAM memory profile of a packaged graph: for every tile, the pieces of
// tile memory in use, for which tensor, under which label and during which
// phases. The allocator memory profile builds it from the final allocation
// store; MemoryProfile::write stores it as the memory profile file (one
// Cap'n Proto message, root MemoryProfile, format version 1), which the
// system never reads back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ipu_exchange/tile_memory_map.hpp"

namespace ipu_package::memory_profile {

struct MemoryRegion {
  std::optional<std::uint64_t> tensor;  // the tensor the region belongs to, if any
  std::string kind;                     // "home", "home_alias" or "exchange_staging"
  std::string label;                    // human-readable name of the contents
  std::uint64_t live_from = 0;          // first phase of the live range
  std::uint64_t live_until = 0;         // end of the live range, as the allocation store records it
  std::uint32_t address = 0;            // tile address of the first byte
  std::uint32_t bytes = 0;

  friend bool operator==(const MemoryRegion&, const MemoryRegion&) = default;
};

struct TileMemory {
  std::vector<MemoryRegion> regions;  // ascending
  std::uint16_t logical_tile = 0;
  std::uint16_t physical_tile = 0;

  friend bool operator==(const TileMemory&, const TileMemory&) = default;
};

struct MemoryProfile {
  static constexpr std::uint32_t kFormatVersion = 1;

  std::vector<TileMemory> tiles;  // one per logical tile, in logical order
  std::uint32_t memory_base = ipu_exchange::tile_memory::kWindowStart;
  std::uint32_t memory_size = ipu_exchange::tile_memory::kWindowBytes;

  // Stores the profile as the memory profile file, replacing the named file
  // whole through a temporary file beside it. Throws PackageError (Capnp
  // when the message cannot be written, Io when the file cannot be created
  // or put in place).
  void write(const std::filesystem::path& path) const;

  friend bool operator==(const MemoryProfile&, const MemoryProfile&) = default;
};

}  // namespace ipu_package::memory_profile
