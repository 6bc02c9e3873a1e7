/*
 * Owns one anonymous host mapping obtained from a DeviceBackend and returns it through that same
 * backend. A move hands the backend, address and length to the new owner and leaves the source
 * empty. release, called by the destructor and before a move assignment, unmaps only while both
 * backend and address are set.
 */
#include "ipu_driver/host_buffer.hpp"

#include <algorithm>
#include <utility>

#include "ipu_driver/error.hpp"

namespace ipu_driver {

HostBuffer HostBuffer::allocate(DeviceBackend& backend, std::size_t length) {
  // A zero length becomes 1, so every buffer maps at least one byte and data() is never null on
  // success.
  length = std::max<std::size_t>(length, 1);
  auto mapped = backend.map_anonymous(length);
  if (!mapped.ok()) throw DriverError::io("allocate pinned host buffer", mapped.error);
  return HostBuffer(&backend, static_cast<std::uint8_t*>(mapped.value), length);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : backend_(std::exchange(other.backend_, nullptr)),
      address_(std::exchange(other.address_, nullptr)),
      length_(std::exchange(other.length_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    release();
    backend_ = std::exchange(other.backend_, nullptr);
    address_ = std::exchange(other.address_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() { release(); }

void HostBuffer::release() noexcept {
  if (backend_ != nullptr && address_ != nullptr) backend_->unmap_anonymous(address_, length_);
  address_ = nullptr;
  length_ = 0;
}

}  // namespace ipu_driver
