// HostBuffer: host memory the card reaches through an attached host buffer:
// one anonymous, private, pre-faulted, zero-filled mapping made through the
// device's backend and unmapped when the owner drops it. The loader's
// transport buffer and the host session's page arena are HostBuffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu_driver/backend.hpp"

namespace ipu_driver {

class HostBuffer {
 public:
  // Maps `length` bytes (at least 1); Io "allocate pinned host buffer".
  static HostBuffer allocate(DeviceBackend& backend, std::size_t length);

  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  std::uint8_t* data() const noexcept { return address_; }
  std::size_t size() const noexcept { return length_; }
  std::span<std::uint8_t> bytes() const noexcept { return {address_, length_}; }

 private:
  HostBuffer(DeviceBackend* backend, std::uint8_t* address, std::size_t length) noexcept
      : backend_(backend), address_(address), length_(length) {}
  void release() noexcept;

  DeviceBackend* backend_ = nullptr;
  std::uint8_t* address_ = nullptr;
  std::size_t length_ = 0;
};

}  // namespace ipu_driver
