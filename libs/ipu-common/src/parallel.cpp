/*
 * Limits TBB's parallelism for the whole process by keeping at most one global_control object,
 * which is replaced under a mutex. A count of zero drops the limit, and thread_count reads the
 * active limit back.
 */
#include "ipu_common/parallel.hpp"

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>

#include <memory>

namespace ipu_common {

namespace {
std::mutex control_mutex;
std::unique_ptr<oneapi::tbb::global_control> control;
}  // namespace

void set_thread_count(std::size_t threads) {
  std::lock_guard lock(control_mutex);
  control.reset();
  if (threads > 0) {
    control = std::make_unique<oneapi::tbb::global_control>(
        oneapi::tbb::global_control::max_allowed_parallelism, threads);
  }
}

std::size_t thread_count() {
  return oneapi::tbb::global_control::active_value(oneapi::tbb::global_control::max_allowed_parallelism);
}

}  // namespace ipu_common
