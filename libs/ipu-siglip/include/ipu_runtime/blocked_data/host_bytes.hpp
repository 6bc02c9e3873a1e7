// HostBytes: the byte list of serialised host tensors. A vector of bytes
// whose resizing leaves the new bytes uninitialised, so that a serialiser can
// size its output once and let the workers of the thread pool write (and
// first touch) their own parts of it, without a serial zeroing pass over
// hundreds of megabytes of weights. Used by the host data formats and the
// host tensor set.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace ipu_runtime::blocked_data {

template <typename T>
class UninitialisedAllocator : public std::allocator<T> {
 public:
  using std::allocator<T>::allocator;
  UninitialisedAllocator() noexcept = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}  // NOLINT: rebinding

  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };

  // Value-initialisation (resize, the count constructor) is left undone.
  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using HostBytes = std::vector<std::uint8_t, UninitialisedAllocator<std::uint8_t>>;

}  // namespace ipu_runtime::blocked_data
