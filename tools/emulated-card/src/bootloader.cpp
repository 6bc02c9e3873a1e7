// The emulated card's side of loading: the autoloader taking the secondary
// bootloader, the bootloaders taking framed batches from host buffer 0, the
// execute sentinel and the initial mark (PROTOCOL.md, "Loading").
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "emulated_card/card.hpp"
#include "ipu_exchange/tile_memory_map.hpp"

namespace emulated_card {
namespace {

// Register offsets are byte offsets into the register window, whose words are stored at offset /
// 4.
constexpr std::uint32_t kAutoloaderControl = 0x2068;
constexpr std::uint32_t kAutoloaderDescriptor = 0x206C;
constexpr std::uint32_t kAutoloaderData = 0x2070;
constexpr std::uint32_t kAutoloaderBusy = 0x100;
constexpr std::uint32_t kHspSync1 = 0x302C;
constexpr std::uint32_t kHspSync2 = 0x3030;
constexpr std::uint32_t kStageDescriptor = 0x02000000;
constexpr std::uint32_t kTileDescriptor = 0x0209C000;
// A descriptor's bits under this mask pick its kind (staging or tile transfer); the low bits left
// over are its count.
constexpr std::uint32_t kDescriptorKindMask = 0xFFFFC000;
// take_batch requires each of the eight registers from kFirstHighExchangeRegister, spaced 0x400
// apart, to hold this value.
constexpr std::uint32_t kOverridden = 0x07FFFFFA;
constexpr std::uint32_t kFirstHighExchangeRegister = 0x1B804;
// A batch table has 64 slots of 8 bytes. A frame is 1024 bytes: a 16-byte header, 992 payload
// bytes and a 16-byte trailer of 0xFF bytes.
constexpr std::size_t kSlots = 64;
constexpr std::size_t kFrameBytes = 1024;
constexpr std::size_t kPayload = 992;
constexpr std::uint32_t kLastFrame = 0x08000000;

// Copies four bytes with memcpy, so `at` needs no alignment; the value is in host byte order.
std::uint32_t le32(const std::uint8_t* at) {
  std::uint32_t value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

}  // namespace

// Records a protocol violation instead of stopping. Callers return right after it and leave any
// register they already set as it is; in start_autoloader that leaves the busy bit up.
void EmulatedCard::refuse(std::string message) { protocol_errors_.push_back(std::move(message)); }

std::optional<std::span<std::uint8_t>> EmulatedCard::host_bytes(std::uint32_t buffer, std::uint64_t offset,
                                                                std::uint64_t length) {
  auto found = host_buffers_.find(buffer);
  // Checking the offset first and then the length against size - offset keeps the check free of
  // overflow, because an offset past the end is refused before the subtraction.
  if (found == host_buffers_.end() || offset > found->second.size || length > found->second.size - offset) {
    return std::nullopt;
  }
  auto* base = reinterpret_cast<std::uint8_t*>(found->second.address);
  return std::span<std::uint8_t>(base + offset, length);
}

// True when the write was taken by a device reaction (which set the register).
bool EmulatedCard::react_to_control(std::uint32_t offset, std::uint32_t value) {
  // Data words return false, so the caller also stores them in the window. A control value of 0
  // drops the collected words, and a control value without the busy bit is stored as a plain
  // write.
  switch (offset) {
    case kAutoloaderControl:
      if (value == 0) autoloader_words_.clear();
      if ((value & kAutoloaderBusy) == 0) return false;
      start_autoloader(value);
      return true;
    case kAutoloaderData:
      autoloader_words_.push_back(value);
      return false;
    case kHspSync1:
      take_mark(value);
      return true;
    case kHspSync2:
      window_[offset / 4] = value;
      // The second sync register keeps the value written; only 1 starts the hand-over.
      if (value == 1) take_hand_over();
      return true;
    default:
      return false;
  }
}

void EmulatedCard::start_autoloader(std::uint32_t value) {
  window_[kAutoloaderControl / 4] = value;  // busy until the transfer is taken
  const std::uint32_t descriptor = window_[kAutoloaderDescriptor / 4];
  const std::uint32_t count = descriptor & ~kDescriptorKindMask;
  if ((descriptor & kDescriptorKindMask) == kStageDescriptor) {
    const std::size_t length = autoloader_words_.size() * 4;
    // A staging start value must be the low six bits of the word count minus one, plus 0x100100.
    // For example, 2048 bytes are 512 words, which gives 63 and a required start of 0x10013F. The
    // staged length must also be whole 1024-byte blocks, at most 4096 bytes, and equal the
    // descriptor count.
    const std::uint32_t low_words = static_cast<std::uint32_t>((length / 4 - 1) & 0x3F);
    if (length == 0 || length != count || length % 1024 != 0 || length > 4096 ||
        value != low_words + 0x100100) {
      return refuse(fmt::format("autoloader staging of {} bytes with descriptor 0x{:x} and start 0x{:x}",
                                length, descriptor, value));
    }
    bootloader_.resize(length);
    std::memcpy(bootloader_.data(), autoloader_words_.data(), length);
  } else if ((descriptor & kDescriptorKindMask) == kTileDescriptor) {
    const std::uint32_t low_words = static_cast<std::uint32_t>((bootloader_.size() / 4 - 1) & 0x3F);
    // For a tile transfer, the descriptor count is the bootloader size in 1024-byte blocks, and
    // the start value encodes the tile count. With a 2048-byte bootloader (low bits 63), a start
    // of 1855 gives scaled 2048, so 4 tiles; 1 to 2048 tiles are accepted.
    const std::uint32_t scaled = value + 256 - low_words;
    if (bootloader_.empty() || count * 1024 != bootloader_.size() || scaled % 512 != 0 || scaled / 512 == 0 ||
        scaled / 512 > 2048) {
      return refuse(
          fmt::format("autoloader tile transfer with descriptor 0x{:x} and start 0x{:x}", descriptor, value));
    }
    bootloader_tiles_ = scaled / 512;
    // A new tile transfer starts loading afresh, with no tiles loaded and no batches taken.
    loaded_tiles_.clear();
    batches_taken_ = 0;
    state_ = RunState::Loading;
  } else {
    return refuse(fmt::format("autoloader descriptor 0x{:x}", descriptor));
  }
  // Clearing the busy bit tells the host the transfer was taken; a refused transfer returns before
  // this line and stays busy.
  window_[kAutoloaderControl / 4] = value & ~kAutoloaderBusy;
}

void EmulatedCard::take_mark(std::uint32_t value) {
  window_[kHspSync1 / 4] = value;
  // Writing 0 only stores it.
  if (value == 0) return;
  switch (state_) {
    case RunState::Loading:
      if (value != 1) return refuse(fmt::format("mark {} while loading tiles", value));
      // A refused batch returns before the clear below, so the host's mark stays in the register.
      if (!take_batch()) return;
      break;
    case RunState::AwaitingStart:
      initial_mark_ = value;
      // The first mark after the execute sentinel is kept as the initial mark, and it starts
      // context 0 of each tile a batch loaded.
      for (std::uint16_t t : loaded_tiles_) tile(t).run(0);
      state_ = RunState::Started;
      break;
    case RunState::Started:
      if (value != 1) return refuse(fmt::format("startup mark {}", value));
      state_ = RunState::AwaitingPages;
      break;
    default:
      return;  // no device program listens: the value stays
  }
  // Clearing the register is the card's answer that the mark was taken.
  window_[kHspSync1 / 4] = 0;
}

bool EmulatedCard::take_batch() {
  // The first 512 bytes of host buffer 0 are the slot table: 64 pairs of a frame-data offset and a
  // frame count.
  auto table = host_bytes(0, 0, 8 * kSlots);
  if (!table) return refuse("batch handed over without host buffer 0"), false;
  // If both words of slot 0 are 0xFFFFFFFF, that is the execute sentinel: no frames follow, and
  // the card then waits for the initial mark.
  if (le32(table->data()) == 0xFFFFFFFF && le32(table->data() + 4) == 0xFFFFFFFF) {
    state_ = RunState::AwaitingStart;
    return true;
  }
  for (std::uint32_t i = 0; i < 8; ++i) {
    if (window_[(kFirstHighExchangeRegister + i * 0x400) / 4] != kOverridden) {
      return refuse("batch handed over without the exchange buffer override"), false;
    }
  }
  // Slot offsets count from the start of host buffer 0, so the whole buffer serves as the
  // transport.
  const auto transport = std::span(table->data(), host_buffers_.at(0).size);
  for (std::uint32_t slot = 0; slot < kSlots; ++slot) {
    if (!take_slot(transport, slot)) return false;
  }
  ++batches_taken_;
  return true;
}

bool EmulatedCard::take_slot(std::span<const std::uint8_t> transport, std::uint32_t slot) {
  const std::uint64_t offset = le32(transport.data() + 8 * slot);
  const std::uint64_t frames = le32(transport.data() + 8 * slot + 4);
  // A slot needs at least one frame, and all its frames must lie within the buffer; for example, 3
  // frames need 3072 bytes after the offset.
  if (frames == 0 || offset > transport.size() || frames * kFrameBytes > transport.size() - offset) {
    return refuse(fmt::format("batch slot {} frames {} at {}", slot, frames, offset)), false;
  }
  const std::uint8_t* first = transport.data() + offset;
  const std::uint32_t tile_number = le32(first + 4);
  if (tile_number >= kDebugTiles) return refuse(fmt::format("frame for tile {}", tile_number)), false;
  // Payloads land back to back from the tile's start address, so 3 frames fill 2976 bytes, and
  // these must end within the tile window.
  if (ipu_exchange::tile_memory::kTileStartAddress + frames * kPayload >
      ipu_exchange::tile_memory::kWindowEnd)
    return refuse(fmt::format("tile {} image too long", tile_number)), false;
  TileState& target = tile(static_cast<std::uint16_t>(tile_number));
  for (std::uint64_t k = 0; k < frames; ++k) {
    const std::uint8_t* frame = first + k * kFrameBytes;
    const bool trailer =
        std::all_of(frame + 16 + kPayload, frame + kFrameBytes, [](std::uint8_t b) { return b == 0xFF; });
    // Each frame must carry its index, the slot's tile, the last-frame flag on its final frame
    // only, a zero fourth word and the 0xFF trailer. Any mismatch refuses the rest of the slot,
    // though frames before it are already written.
    if (le32(frame) != k || le32(frame + 4) != tile_number ||
        le32(frame + 8) != (k + 1 == frames ? kLastFrame : 0) || le32(frame + 12) != 0 || !trailer) {
      return refuse(fmt::format("malformed frame {} of batch slot {}", k, slot)), false;
    }
    target.memory.write(
        static_cast<std::uint32_t>(ipu_exchange::tile_memory::kTileStartAddress + k * kPayload),
        std::span(frame + 16, kPayload));
  }
  // A tile that appears in several slots or batches is listed once for each appearance.
  loaded_tiles_.push_back(static_cast<std::uint16_t>(tile_number));
  return true;
}

// Lets a test skip loading; if no initial mark was taken, it defaults to 1.
void EmulatedCard::start_application() {
  state_ = RunState::Started;
  initial_mark_ = initial_mark_.value_or(1);
}

}  // namespace emulated_card
