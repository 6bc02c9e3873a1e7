// Access to the process-wide work-stealing thread pool (oneTBB). The packager,
// the schedule lowering and the model builder run their per-tile and per-chunk
// loops through these helpers; the system never starts threads of its own.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_sort.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>

namespace ipu_common {

// Limits the pool to `threads` workers for the rest of the process (0 restores
// one worker per available processor).
void set_thread_count(std::size_t threads);

// The number of workers the pool currently allows.
std::size_t thread_count();

// Calls fn(i) for every i in [0, count) on the pool. When calls throw, the
// error of the lowest failing index is rethrown once the loop has stopped:
// a failure only skips the calls above the lowest failing index seen so far,
// so every call below it still runs and a lower failure still wins.
template <typename F>
void parallel_for_index(std::size_t count, F&& fn) {
  if (count == 0) return;
  std::mutex error_mutex;
  std::exception_ptr error;
  std::atomic<std::size_t> error_index{count};
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, count),
                            [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                              for (std::size_t i = range.begin(); i != range.end(); ++i) {
                                // The rest of the range lies above a known failure.
                                if (i > error_index.load(std::memory_order_relaxed)) return;
                                try {
                                  fn(i);
                                } catch (...) {
                                  std::lock_guard lock(error_mutex);
                                  if (i < error_index.load(std::memory_order_relaxed)) {
                                    error_index.store(i, std::memory_order_relaxed);
                                    error = std::current_exception();
                                  }
                                  return;
                                }
                              }
                            });
  if (error) std::rethrow_exception(error);
}

// Maps fn over [0, count) on the pool and returns the results in index order;
// errors as in parallel_for_index.
template <typename F>
auto parallel_map_ordered(std::size_t count, F&& fn) -> std::vector<std::invoke_result_t<F&, std::size_t>> {
  using R = std::invoke_result_t<F&, std::size_t>;
  std::vector<std::optional<R>> slots(count);
  parallel_for_index(count, [&](std::size_t i) { slots[i].emplace(fn(i)); });
  std::vector<R> out;
  out.reserve(count);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// Sorts [first, last) on the pool; not stable, so only for orders in which
// equal elements are interchangeable.
template <typename Iterator, typename Compare = std::less<>>
void parallel_sort(Iterator first, Iterator last, Compare compare = {}) {
  oneapi::tbb::parallel_sort(first, last, compare);
}

}  // namespace ipu_common
