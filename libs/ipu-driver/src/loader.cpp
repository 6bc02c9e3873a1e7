// Installing the secondary bootloader and streaming tile images to it.
#include "ipu_driver/loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>

#include "ipu_common/checked.hpp"
#include "ipu_common/log.hpp"
#include "ipu_driver/exchange_buffer_guard.hpp"
#include "ipu_driver/host_buffer.hpp"
#include "ipu_driver/registers.hpp"
#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/load_segments.hpp"
#include "ipu_package/package_error.hpp"

namespace ipu_driver {
namespace {

constexpr std::string_view kTarget = "ipu_driver";
constexpr std::uint32_t kDescriptorFlags = 0x02000000;
constexpr std::uint32_t kTileDescriptorFlags = 0x0209C000;
constexpr std::uint32_t kAutoloaderStart = 0x100100;

void put_le32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

std::string optional_address(std::optional<std::uint32_t> address) {
  return address ? fmt::format("Some({})", *address) : std::string("None");
}

// Runs a device wait; its error becomes a time-out naming the step.
template <typename Wait>
void wait_step(std::string_view step, Wait&& wait) {
  try {
    wait();
  } catch (const DriverError& error) {
    throw DriverError::timeout(fmt::format("{}: {}", step, error.display()));
  }
}

// Host buffer 0 attached for the duration of a load; detached on release.
class TransportAttachment {
 public:
  TransportAttachment(Device& device, const HostBuffer& transport) : device_(device) {
    device_.attach_buffer(0, transport.data(), transport.size());
  }
  TransportAttachment(const TransportAttachment&) = delete;
  TransportAttachment& operator=(const TransportAttachment&) = delete;
  ~TransportAttachment() { device_.detach_buffer(0); }

 private:
  Device& device_;
};

}  // namespace

// Splits an image into fixed frames: a header of frame index, physical tile and a last-frame flag
// set only on the final frame, then kFramePayload image bytes, then 0xFF filler to kFrameBytes. An
// image of 2.5 payloads gives 3 frames, the last with half a payload and zeros after it.
std::vector<std::uint8_t> frame_tile(std::uint32_t physical_tile, std::span<const std::uint8_t> image) {
  if (image.empty()) throw DriverError::invalid("cannot frame empty tile image");
  const std::size_t frames = ipu_common::ceil_div(image.size(), kFramePayload);
  std::vector<std::uint8_t> out(frames * kFrameBytes, 0);
  for (std::size_t k = 0; k < frames; ++k) {
    std::uint8_t* frame = out.data() + k * kFrameBytes;
    put_le32(frame, static_cast<std::uint32_t>(k));
    put_le32(frame + 4, physical_tile);
    // k + 1 == frames marks only the final frame; with a single frame, frame 0 is the last.
    put_le32(frame + 8, k + 1 == frames ? kLastFrameFlag : 0);
    const std::size_t first = k * kFramePayload;
    const std::size_t length = std::min(kFramePayload, image.size() - first);
    std::memcpy(frame + kFrameHeader, image.data() + first, length);
    // The filler after the payload slot is written on every frame, not just the last.
    std::memset(frame + kFrameHeader + kFramePayload, 0xFF, kFrameBytes - kFrameHeader - kFramePayload);
  }
  return out;
}

// Keeps exactly one load segment: the one at kBootloaderAddress with nonzero memory size; none or
// several is an error, and its file contents must fit in kBootloaderLimit.
Loader::Loader(Device& device, std::span<const std::uint8_t> bootloader_elf) : device_(device) {
  std::vector<ipu_elf::LoadSegment> segments;
  try {
    segments = ipu_elf::read_load_segments(bootloader_elf);
  } catch (const ipu_elf::ElfError& error) {
    throw DriverError::elf(error);
  }
  const ipu_elf::LoadSegment* found = nullptr;
  for (const auto& segment : segments) {
    if (segment.address != kBootloaderAddress || segment.memory_size == 0) continue;
    if (found != nullptr) throw DriverError::invalid("multiple bootloader load segments");
    found = &segment;
  }
  if (found == nullptr) throw DriverError::invalid("missing bootloader segment");
  if (found->contents.size() > kBootloaderLimit)
    throw DriverError::invalid("bootloader exceeds descriptor area");
  bootloader_ = found->contents;
  // Zero-pads the contents up to a whole number of kBootloaderBlock blocks, e.g. 1.5 blocks
  // becomes 2.
  bootloader_.resize(ipu_common::ceil_div(bootloader_.size(), kBootloaderBlock) * kBootloaderBlock, 0);
}

// Streams the bootloader word by word into the autoloader data register, then programs two
// descriptor/control pairs and waits for the autoloader to go idle after each.
void Loader::install_bootloader(std::size_t tile_count) {
  const auto length = static_cast<std::uint32_t>(bootloader_.size());
  ipu_common::log::debug(kTarget, "installing secondary bootloader",
                         {{"tile_count", tile_count}, {"bootloader_bytes", length}});
  device_.write_config(kAutoloaderControl, 0);
  for (std::size_t word = 0; word < length / 4; ++word) {
    device_.write_config(kAutoloaderData, le32(bootloader_, 4 * word));
    // A read of the control register after every 32nd word; 4096 bytes are 1024 words and so 32
    // reads.
    if ((word + 1) % 32 == 0) (void)device_.read_config(kAutoloaderControl);
  }
  // The low six bits of the last word index; for 4096 bytes, (1024 - 1) & 0x3F is 63.
  const std::uint32_t low_words = (length / 4 - 1) & 0x3F;
  // The length rounded down to whole KiB; 4096 bytes give 4096 here and 4 in the second
  // descriptor.
  device_.write_config(kAutoloaderDescriptor, (length / 1024 * 1024) | kDescriptorFlags);
  device_.write_config(kAutoloaderControl, low_words + kAutoloaderStart);
  device_.wait_autoloader();
  device_.write_config(kAutoloaderDescriptor, (length / 1024) | kTileDescriptorFlags);
  // tile_count * 512 + low_words - 256; load guarantees tile_count is at least 1, so the
  // subtraction cannot wrap.
  device_.write_config(kAutoloaderControl, static_cast<std::uint32_t>(tile_count) * 512u + low_words - 256u);
  device_.wait_autoloader();
}

// Validates the package, installs the bootloader, streams the tiles batch by batch through host
// buffer 0, sends the execute sentinel, sets the final mark and waits for the first HSP sync.
void Loader::load(const ipu_package::Application& application, std::uint32_t final_mark) {
  try {
    application.validate();
  } catch (const ipu_package::PackageError& error) {
    throw DriverError::package(error);
  }
  const std::size_t tiles = application.tiles.size();
  ipu_common::log::info(kTarget, "loading application", {{"tile_count", tiles}, {"final_mark", final_mark}});
  // Only whole batches are loaded; with kBatchTiles of 16, 48 tiles pass and 40 do not.
  if (tiles == 0 || tiles > kMaxLoadTiles || tiles % kBatchTiles != 0) {
    throw DriverError::invalid("tile count is not complete loader batches");
  }
  install_bootloader(tiles);
  device_.write_config(kHostBufferControl, kHostBufferControlValue);

  // Released in reverse order on every way out: guard, buffer 0, mapping.
  HostBuffer transport = HostBuffer::allocate(device_.backend(), kTransportBytes);
  std::memset(transport.data(), 0, transport.size());
  TransportAttachment attachment(device_, transport);
  ExchangeBufferGuard guard(device_);
  // Writes each of the first eight exchange buffer registers with its restore value after the
  // guard wrote the override; the guard keeps the saved tile-load control for restore_all.
  for (std::size_t i = 0; i < 8; ++i) {
    device_.write_config(kExchangeBufferRegisters[i], ExchangeBufferGuard::restore_value(i));
  }

  for (std::size_t batch = 0; batch < tiles / kBatchTiles; ++batch) {
    const std::size_t used = stage_batch(application, transport.bytes(), batch * kBatchTiles);
    // Makes the staged transport bytes visible before the mark tells the bootloader to read them.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    ipu_common::log::debug(
        kTarget, "submitting application tile batch",
        {{"batch", batch}, {"first_tile", batch * kBatchTiles}, {"transport_bytes", used}});
    hand_over_batch(batch);
  }
  send_execute_sentinel(transport.bytes());

  // A zero final_mark stands for the batch count, e.g. 64 tiles in batches of 16 give mark 4.
  const auto mark = final_mark != 0 ? final_mark : static_cast<std::uint32_t>(tiles / kBatchTiles);
  device_.set_mark(mark);
  wait_step("application initial sync", [&] { device_.wait_mark(kHspSync1, 0, kMarkTimeout); });
  // Restores the registers once the application has synchronized; the guard destructor writes the
  // same values again on the way out.
  guard.restore_all();
  ipu_common::log::info(kTarget, "application loaded and initial synchronization completed",
                        {{"tile_count", tiles}});
}

// Lays out one batch in the zeroed transport: kBatchTiles directory entries of 8 bytes each, the
// byte offset of the tile's frames and their frame count, then the frames back to back from
// kFirstFrameOffset. Returns the bytes used.
std::size_t Loader::stage_batch(const ipu_package::Application& application,
                                std::span<std::uint8_t> transport, std::size_t first) {
  std::memset(transport.data(), 0, transport.size());
  std::size_t next = kFirstFrameOffset;
  for (std::size_t slot = 0; slot < kBatchTiles; ++slot) {
    const ipu_package::TileImage& tile = application.tiles[first + slot];
    const std::uint32_t physical = tile.physical_tile;
    std::optional<std::uint32_t> base;
    // The lowest segment address of the tile; a tile with no segments stays empty and is reported
    // as None.
    for (const auto& segment : tile.segments)
      base = std::min(base.value_or(segment.address), segment.address);
    if (base != ipu_exchange::tile_memory::kTileStartAddress) {
      throw DriverError::invalid(fmt::format("tile {} begins at {}, not secondary-loader address 0x{:x}",
                                             physical, optional_address(base),
                                             ipu_exchange::tile_memory::kTileStartAddress));
    }
    std::vector<std::uint8_t> image;
    try {
      image = application.tile_image(physical);
    } catch (const ipu_package::PackageError& error) {
      throw DriverError::package(error);
    }
    // Short images are zero-padded to kMinTileImage before framing.
    if (image.size() < kMinTileImage) image.resize(kMinTileImage, 0);
    const std::size_t frames = ipu_common::ceil_div(image.size(), kFramePayload);
    if (frames > kMaxTileFrames) {
      throw DriverError::invalid(
          fmt::format("tile {} application image needs {} frames, but the secondary loader accepts at most "
                      "{}; image ends "
                      "beyond 0x{:x}",
                      physical, frames, kMaxTileFrames, kTileImageEnd));
    }
    const std::vector<std::uint8_t> framed = frame_tile(physical, image);
    // next never exceeds transport.size() here, so the subtraction gives the room left without
    // wrapping.
    if (framed.size() > transport.size() - next) throw DriverError::invalid("tile batch exceeds transport");
    // The directory entry sits at 8 * slot: offset first, then the frame count.
    put_le32(transport.data() + 8 * slot, static_cast<std::uint32_t>(next));
    put_le32(transport.data() + 8 * slot + 4, static_cast<std::uint32_t>(framed.size() / kFrameBytes));
    std::memcpy(transport.data() + next, framed.data(), framed.size());
    next += framed.size();
  }
  return next;
}

// Raises the mark to 1 and waits for HSP sync 1 to read 0 again before the next batch overwrites
// the transport.
void Loader::hand_over_batch(std::size_t batch) {
  device_.set_mark(1);
  wait_step(fmt::format("bootloader batch {}", batch),
            [&] { device_.wait_mark(kHspSync1, 0, kMarkTimeout); });
}

// An all-0xFF transport is the sentinel; it is fenced, then the previous hand-over must have
// finished before the mark is raised once more and awaited.
void Loader::send_execute_sentinel(std::span<std::uint8_t> transport) {
  std::memset(transport.data(), 0xFF, transport.size());
  std::atomic_thread_fence(std::memory_order_seq_cst);
  wait_step("before execute sentinel", [&] { device_.wait_mark(kHspSync1, 0, kMarkTimeout); });
  device_.set_mark(1);
  wait_step("execute sentinel", [&] { device_.wait_mark(kHspSync1, 0, kMarkTimeout); });
}

}  // namespace ipu_driver
