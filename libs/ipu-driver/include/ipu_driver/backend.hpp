// DeviceBackend: every operating-system call the driver makes, behind one
// small interface. The Linux backend issues the real calls on the accelerator's
// character device; the emulated card (tools/emulated-card) answers them in
// process. `Device`, the loader and the host session reach the card only
// through it, so the same driver code runs on either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace ipu_driver {

// The outcome of one operating-system call: a value, or the error number
// (errno) with which it failed.
template <typename T>
struct SysResult {
  T value{};
  int error = 0;  // 0 on success

  bool ok() const noexcept { return error == 0; }
  static SysResult failure(int error_number) { return SysResult{T{}, error_number}; }
};

class DeviceBackend {
 public:
  using Clock = std::chrono::steady_clock;

  virtual ~DeviceBackend() = default;

  // Opens the character device read-write with close-on-exec; the descriptor.
  virtual SysResult<int> open_device(const char* path) = 0;
  virtual void close_device(int descriptor) = 0;

  // Maps `size` bytes of the device's register window, read-write and shared,
  // at file offset 0.
  virtual SysResult<void*> map_register_window(int descriptor, std::size_t size) = 0;
  virtual void unmap_register_window(void* base, std::size_t size) = 0;

  // One volatile 32-bit load or store at `base + offset` of a mapped window;
  // never combined, split or cached. `offset` is 4-aligned and inside the
  // window (the driver checks before calling).
  virtual std::uint32_t read_register(void* base, std::uint32_t offset) = 0;
  virtual void write_register(void* base, std::uint32_t offset, std::uint32_t value) = 0;

  // Issues one ioctl request; 0 on success, else the error number.
  virtual int ioctl(int descriptor, unsigned long request, std::uintptr_t argument) = 0;

  // Anonymous, private, pre-faulted, zero-filled memory of `size` bytes.
  virtual SysResult<void*> map_anonymous(std::size_t size) = 0;
  virtual void unmap_anonymous(void* base, std::size_t size) = 0;

  virtual std::size_t page_size() = 0;

  // Fills a signal set with every signal and adds it to the calling thread's
  // blocked set; 0 on success, else the error number.
  virtual int block_all_signals() = 0;

  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
  // The monotonic clock.
  virtual Clock::time_point now() = 0;
};

// The process's real Linux backend (one shared instance).
std::shared_ptr<DeviceBackend> linux_backend();

}  // namespace ipu_driver
