// TestClock: the emulated card's monotonic clock. Sleeping advances it without
// waiting and every reading advances it by one tick, so the driver's 10 s, 2 s
// and 100 ms waits run out in tests at once.
#pragma once

#include <chrono>
#include <cstdint>

namespace emulated_card {

class TestClock {
 public:
  using Clock = std::chrono::steady_clock;

  // One reading of the clock; advances it by the tick.
  Clock::time_point now() noexcept {
    const auto reading = now_;
    now_ += tick_;
    return reading;
  }
  void sleep_for(std::chrono::nanoseconds duration) noexcept {
    now_ += std::chrono::duration_cast<Clock::duration>(duration);
    slept_ += duration;
    ++sleeps_;
  }

  void set_tick(std::chrono::nanoseconds tick) noexcept { tick_ = tick; }
  // Time passed since the card was made.
  std::chrono::nanoseconds elapsed() const noexcept { return now_ - start_; }
  // Total time slept and the number of sleeps.
  std::chrono::nanoseconds slept() const noexcept { return slept_; }
  std::uint64_t sleeps() const noexcept { return sleeps_; }

 private:
  Clock::time_point start_{std::chrono::hours(1)};
  Clock::time_point now_ = start_;
  std::chrono::nanoseconds tick_{std::chrono::microseconds(1)};
  std::chrono::nanoseconds slept_{0};
  std::uint64_t sleeps_ = 0;
};

}  // namespace emulated_card
