// The device file, host memory and the register window of the emulated card.
#include "emulated_card/card.hpp"

#include <cerrno>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "ipu_common/fatal.hpp"

namespace emulated_card {
namespace {

constexpr std::uint32_t kAutoloaderControl = 0x2068;
constexpr std::uint32_t kAutoloaderBusy = 0x100;
constexpr std::uint32_t kHspSync1 = 0x302C;
constexpr std::uint32_t kHspSync2 = 0x3030;
constexpr std::uint32_t kDebugBlocksBase = 0x30000;

}  // namespace

// The window holds kWindowSize / 4 zeroed words, and each register lives at offset / 4.
EmulatedCard::EmulatedCard(std::string device_path)
    : device_path_(std::move(device_path)), window_(kWindowSize / 4, 0) {}

EmulatedCard::~EmulatedCard() {
  // Any host memory the driver never unmapped is freed here, with the same 4096-byte alignment
  // used to allocate it.
  for (auto& [base, size] : anonymous_) ::operator delete(base, std::align_val_t(4096));
}

ipu_driver::SysResult<int> EmulatedCard::open_device(const char* path) {
  // Injected faults are checked first, so a test can make even a correct open fail with its own
  // errno.
  if (faults_.open_error != 0) return ipu_driver::SysResult<int>::failure(faults_.open_error);
  if (device_path_ != path) return ipu_driver::SysResult<int>::failure(ENOENT);
  // Only one descriptor is open at a time. Each open gets a new number, and attachment starts
  // over.
  if (open_descriptor_ >= 0) return ipu_driver::SysResult<int>::failure(EBUSY);
  open_descriptor_ = next_descriptor_++;
  attached_ = false;
  return {open_descriptor_, 0};
}

void EmulatedCard::close_device(int descriptor) {
  if (descriptor != open_descriptor_)
    ipu_common::fatal(fmt::format("emulated card: close of unknown descriptor {}", descriptor));
  // Closing drops every host buffer registered under the descriptor and counts them, for tests
  // that check release on close.
  buffers_released_on_close_ += host_buffers_.size();
  host_buffers_.clear();
  open_descriptor_ = -1;
  attached_ = false;
}

ipu_driver::SysResult<void*> EmulatedCard::map_register_window(int descriptor, std::size_t size) {
  if (faults_.map_error != 0) return ipu_driver::SysResult<void*>::failure(faults_.map_error);
  if (descriptor != open_descriptor_) return ipu_driver::SysResult<void*>::failure(EBADF);
  if (size != kWindowSize) return ipu_driver::SysResult<void*>::failure(EINVAL);
  ++mapped_windows_;
  // The mapped window is the card's own register storage. Each map is counted, so unmap and
  // register access can check it.
  return {window_.data(), 0};
}

void EmulatedCard::unmap_register_window(void* base, std::size_t size) {
  if (base != window_.data() || size != kWindowSize || mapped_windows_ == 0) {
    ipu_common::fatal("emulated card: unmap of a window it did not map");
  }
  --mapped_windows_;
}

ipu_driver::SysResult<void*> EmulatedCard::map_anonymous(std::size_t size) {
  if (faults_.anonymous_map_error != 0)
    return ipu_driver::SysResult<void*>::failure(faults_.anonymous_map_error);
  if (size == 0) return ipu_driver::SysResult<void*>::failure(EINVAL);
  // Host memory is zeroed, 4096-byte aligned and remembered with its size; unmapping needs the
  // same base and size.
  void* base = ::operator new(size, std::align_val_t(4096));
  std::memset(base, 0, size);
  anonymous_.emplace(base, size);
  return {base, 0};
}

void EmulatedCard::unmap_anonymous(void* base, std::size_t size) {
  auto it = anonymous_.find(base);
  if (it == anonymous_.end() || it->second != size)
    ipu_common::fatal("emulated card: unmap of unknown host memory");
  ::operator delete(base, std::align_val_t(4096));
  anonymous_.erase(it);
}

int EmulatedCard::block_all_signals() {
  if (faults_.signal_error != 0) return faults_.signal_error;
  signals_blocked_ = true;
  return 0;
}

std::uint32_t EmulatedCard::read_register(void* base, std::uint32_t offset) {
  if (base != window_.data() || mapped_windows_ == 0 || offset % 4 != 0 || offset >= kWindowSize) {
    ipu_common::fatal(
        fmt::format("emulated card: register read outside the mapped window at 0x{:x}", offset));
  }
  return register_value(offset);
}

void EmulatedCard::write_register(void* base, std::uint32_t offset, std::uint32_t value) {
  if (base != window_.data() || mapped_windows_ == 0 || offset % 4 != 0 || offset >= kWindowSize) {
    ipu_common::fatal(
        fmt::format("emulated card: register write outside the mapped window at 0x{:x}", offset));
  }
  writes_.push_back({offset, value});
  // Every in-range write is journaled before it is dispatched, including writes a reaction takes
  // over. Offsets from the debug blocks base go to the debug registers and never touch the window.
  if (offset >= kDebugBlocksBase) {
    write_debug_block(offset, value);
    return;
  }
  // A reaction that returns true has already set the register, so the plain store is skipped.
  if (react_to_control(offset, value)) return;
  window_[offset / 4] = value;
}

std::uint32_t EmulatedCard::register_value(std::uint32_t offset) {
  if (offset >= kDebugBlocksBase) return read_debug_block(offset);
  if (offset == kHspSync1 || offset == kHspSync2) {
    // A stuck-mark fault makes reads of a sync register return a fixed value, whatever was
    // written.
    if (auto stuck = faults_.stuck_marks.find(offset); stuck != faults_.stuck_marks.end())
      return stuck->second;
  }
  // The autoloader fault keeps the busy bit set on reads, so the host sees a transfer that never
  // ends.
  if (offset == kAutoloaderControl && faults_.autoloader_stuck) return window_[offset / 4] | kAutoloaderBusy;
  return window_[offset / 4];
}

// For test set-up: stores directly, with no reaction and no journal entry; `at` throws for an
// offset past the window.
void EmulatedCard::set_register(std::uint32_t offset, std::uint32_t value) { window_.at(offset / 4) = value; }

void EmulatedCard::set_device_program(DeviceProgram program) {
  // Each layout moves into the tile it describes, creating that tile. The list is then cleared, so
  // the stored program carries no layouts.
  for (auto& [physical_tile, layout] : program.layouts) tile(physical_tile).layout = std::move(layout);
  program.layouts.clear();
  program_ = std::move(program);
}

TileState& EmulatedCard::tile(std::uint16_t physical_tile) {
  if (physical_tile >= kDebugTiles)
    ipu_common::fatal(fmt::format("emulated card: no tile {}", physical_tile));
  auto& slot = tiles_[physical_tile];
  // Tiles are created on first use, so only touched tiles cost memory.
  if (!slot) slot = std::make_unique<TileState>();
  return *slot;
}

const TileState* EmulatedCard::find_tile(std::uint16_t physical_tile) const {
  // Unlike tile(), this lookup never creates a tile; null means nothing has touched it.
  auto it = tiles_.find(physical_tile);
  return it == tiles_.end() ? nullptr : it->second.get();
}

void EmulatedCard::clear_journals() {
  // Clears only the ioctl and register-write journals; device state stays.
  ioctls_.clear();
  writes_.clear();
}

}  // namespace emulated_card
