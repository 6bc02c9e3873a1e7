// Device: the opened accelerator, its descriptor and its mapped 512 KiB
// register window. Every register access of the loader, the host session, the
// completion checks and the tile diagnostics goes through one Device; it is
// owned by the host runner for a device run and released (window unmapped,
// then the file closed) when its owner drops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "ipu_driver/backend.hpp"
#include "ipu_driver/error.hpp"

namespace ipu_driver {

// Blocks every signal on the calling thread (the thread that drives the
// device); the previous mask is not kept. Io "block device interrupt signals".
void block_device_interrupt_signals();
void block_device_interrupt_signals(DeviceBackend& backend);

class Device {
 public:
  // Opens the device at `path` through the real Linux backend, or through the
  // given backend: open, map the register window, attach and set the IPU id.
  static Device open(std::string_view path);
  static Device open(std::shared_ptr<DeviceBackend> backend, std::string_view path);

  Device(Device&& other) noexcept;
  Device& operator=(Device&& other) noexcept;
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;
  ~Device();

  // Stops monitoring, resets through the ICU mailbox, starts monitoring,
  // accumulates errors, notifies the reset and sets the secondary IPU id.
  void initialize();

  // One volatile 32-bit access; the offset must be 4-aligned and at most
  // 0x7FFFC ("configuration offset 0x{:x}").
  std::uint32_t read_config(std::uint32_t offset);
  void write_config(std::uint32_t offset, std::uint32_t value);

  // Writes a 16-bit mark into an HSP register (0x302C or 0x3030) and reads
  // the register back once.
  void write_sync_mark(std::uint32_t sync_register, std::uint32_t value);
  // write_sync_mark on 0x302C.
  void set_mark(std::uint32_t value);
  // Polls the register's low 16 bits until they equal `expected`, sleeping
  // 100 µs between reads; Timeout "HSP register 0x{:x}: expected {}, observed {}".
  void wait_mark(std::uint32_t sync_register, std::uint32_t expected, std::chrono::nanoseconds timeout);
  // Waits up to 2 s for the autoloader's busy bit to clear.
  void wait_autoloader();

  // Attaches host memory as host buffer `id`.
  void attach_buffer(std::uint32_t id, const void* address, std::uint64_t size);
  // Detaches one host buffer; the kernel driver's answer is ignored.
  void detach_buffer(std::uint32_t id) noexcept;
  // Detaches every host buffer; Io "detach all host buffers".
  void detach_all_buffers();

  // Replays a captured device configuration image ("IPUCFG1\0", count,
  // (offset, value) pairs), skipping HSP register writes, then clears and
  // checks both HSP registers.
  void replay_configuration(std::span<const std::uint8_t> image);

  // Tile diagnostics through the per-tile debug blocks (physical tiles
  // 0..=5119; contexts 0 supervisor, 1..=6 workers).
  std::uint32_t tile_context_state(std::uint16_t tile, std::uint32_t context);
  void execute_tile_instruction(std::uint16_t tile, std::uint32_t context, std::uint32_t instruction);
  std::uint32_t read_tile_context_status(std::uint16_t tile, std::uint32_t context);
  std::uint32_t read_tile_worker_status(std::uint16_t tile, std::uint32_t worker_context);
  std::uint32_t read_tile_program_counter(std::uint16_t tile, std::uint32_t context);
  std::uint32_t read_tile_m_register(std::uint16_t tile, std::uint32_t context, std::uint32_t index);
  std::uint32_t read_tile_word_in_context(std::uint16_t tile, std::uint32_t context, std::uint32_t address);
  std::uint32_t read_tile_word_from_context(std::uint16_t tile, std::uint32_t context, std::uint32_t address,
                                            bool inactive_allowed);
  std::uint32_t read_tile_word(std::uint16_t tile, std::uint32_t address);
  std::uint32_t read_tile_word_from_inactive_context(std::uint16_t tile, std::uint32_t worker_context,
                                                     std::uint32_t address);

  // The backend the device was opened through (host buffer memory, page size,
  // clock and sleep for the loader and the session).
  DeviceBackend& backend() const noexcept { return *backend_; }
  int descriptor() const noexcept { return descriptor_; }

 private:
  Device(std::shared_ptr<DeviceBackend> backend, void* window, int descriptor) noexcept
      : backend_(std::move(backend)), window_(window), descriptor_(descriptor) {}

  void release() noexcept;
  void request(unsigned long request, std::uintptr_t argument, const char* operation);
  std::uint32_t load(std::uint32_t offset) { return backend_->read_register(window_, offset); }
  void store(std::uint32_t offset, std::uint32_t value) { backend_->write_register(window_, offset, value); }
  void clear_sync_register(std::uint32_t sync_register);

  template <typename Read>
  std::uint32_t with_context_stopped(std::uint16_t tile, std::uint32_t context, Read&& read);
  std::uint32_t debug_read(std::uint16_t tile, std::uint32_t context,
                           std::span<const std::uint32_t> instructions);

  std::shared_ptr<DeviceBackend> backend_;
  void* window_ = nullptr;
  int descriptor_ = -1;
};

// Checks the register offset rule; Invalid "configuration offset 0x{:x}".
void check_config_offset(std::uint32_t offset);

}  // namespace ipu_driver
