/*
 * Reports a broken planner invariant on standard error, flushes it, then aborts the process.
 */
#include "attention/fatal.hpp"

#include <fmt/core.h>

#include <cstdio>
#include <cstdlib>

namespace ipu_compiler::attention::detail {

void fatal(std::string_view message) {
  fmt::print(stderr, "fatal: {}\n", message);
  std::fflush(stderr);
  std::abort();
}

}  // namespace ipu_compiler::attention::detail
