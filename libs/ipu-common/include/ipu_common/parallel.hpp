// Access to the process-wide work-stealing thread pool (oneTBB). The packager,
// the schedule lowering and the model builder run their per-tile and per-chunk
// loops through these helpers; the system never starts threads of its own.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <cstddef>
#include <exception>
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

// Calls fn(i) for every i in [0, count) on the pool. When a call throws, the
// remaining calls are cancelled and, once the loop has stopped, the error of
// the lowest failing index is rethrown.
template <typename F>
void parallel_for_index(std::size_t count, F&& fn) {
  if (count == 0) return;
  oneapi::tbb::task_group_context context;
  std::mutex error_mutex;
  std::exception_ptr error;
  std::size_t error_index = count;
  oneapi::tbb::parallel_for(
      oneapi::tbb::blocked_range<std::size_t>(0, count),
      [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) {
          if (context.is_group_execution_cancelled()) return;
          try {
            fn(i);
          } catch (...) {
            std::lock_guard lock(error_mutex);
            if (i < error_index) {
              error_index = i;
              error = std::current_exception();
            }
            context.cancel_group_execution();
            return;
          }
        }
      },
      context);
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

}  // namespace ipu_common
