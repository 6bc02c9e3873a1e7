// Deadlines of the driver's bounded waits, on the backend's monotonic clock.
#pragma once

#include <chrono>

#include "ipu_driver/backend.hpp"

namespace ipu_driver {

// now + timeout, held at the clock's end instead of wrapping.
inline DeviceBackend::Clock::time_point deadline_after(DeviceBackend& backend,
                                                       std::chrono::nanoseconds timeout) {
  using Clock = DeviceBackend::Clock;
  const auto now = backend.now();
  const auto step = std::chrono::duration_cast<Clock::duration>(timeout);
  if (step.count() > 0 && now > Clock::time_point::max() - step) return Clock::time_point::max();
  return now + step;
}

}  // namespace ipu_driver
