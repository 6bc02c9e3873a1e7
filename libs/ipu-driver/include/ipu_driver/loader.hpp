// Loader: puts an application's tile images on the card. It installs the
// secondary bootloader (the single 0x4C000 segment of the tile bootloader ELF
// file) through the card's hardware autoloader, streams the tile images to it
// in batches of 64 tiles as 1024-byte frames in host buffer 0 (the transport
// buffer), hands each batch over on HSP register 0x302C, sends the execute
// sentinel and ends with the initial synchronization mark. The host runner
// makes one loader per device run and drops it after the load.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_driver/device.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_package/application.hpp"

namespace ipu_driver {

// The transport format shared with the secondary bootloader. It lives at the
// window start; tile images load at the tile start address and end below
// the window's reserved top.
inline constexpr std::uint32_t kBootloaderAddress = ipu_exchange::tile_memory::kWindowStart;
inline constexpr std::size_t kBootloaderLimit = 4096;
inline constexpr std::size_t kBootloaderBlock = 1024;
inline constexpr std::size_t kTransportBytes = 0x2842000;
inline constexpr std::size_t kBatchTiles = 64;
inline constexpr std::size_t kMaxLoadTiles = 2048;
inline constexpr std::size_t kBatchTableBytes = 512;
inline constexpr std::size_t kFirstFrameOffset = 4096;
inline constexpr std::size_t kFrameBytes = 1024;
inline constexpr std::size_t kFramePayload = 992;
inline constexpr std::size_t kFrameHeader = 16;
inline constexpr std::uint32_t kLastFrameFlag = 0x08000000;
inline constexpr std::size_t kMaxTileFrames = 643;
inline constexpr std::uint32_t kTileImageEnd = ipu_exchange::tile_memory::kDataWindowEnd;
inline constexpr std::size_t kMinTileImage = 0x4134;  // 16692 bytes: 17 frames

// Cuts a tile image into frames: {u32 index, u32 tile, u32 flags (bit 27 on
// the last), u32 0, 992 payload bytes zero-padded, 16 bytes 0xFF} each.
// Invalid "cannot frame empty tile image".
std::vector<std::uint8_t> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image);

class Loader {
 public:
  // Reads the secondary bootloader out of the bootloader ELF file: Elf when
  // the file cannot be read; Invalid "multiple bootloader load segments",
  // "missing bootloader segment", "bootloader exceeds descriptor area".
  Loader(Device& device, std::span<const std::uint8_t> bootloader_elf);

  // Loads the application and ends with `final_mark` (or the batch count when
  // it is 0). The transport buffer and the register overrides are released
  // on every way out.
  void load(const ipu_package::Application& application, std::uint32_t final_mark);

  // The secondary bootloader image, zero-padded to a multiple of 1024 bytes.
  const std::vector<std::uint8_t>& bootloader() const noexcept { return bootloader_; }

 private:
  void install_bootloader(std::size_t tile_count);
  std::size_t stage_batch(const ipu_package::Application& application, std::span<std::uint8_t> transport,
                          std::size_t first);
  void hand_over_batch(std::size_t batch);
  void send_execute_sentinel(std::span<std::uint8_t> transport);

  Device& device_;
  std::vector<std::uint8_t> bootloader_;
};

}  // namespace ipu_driver
