/*
 * Reports a fatal message on standard error, flushes, then aborts the process.
 */
#include "lifetime/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace ipu_compiler::lifetime_detail {

void fatal(std::string_view message) {
  // %.* bounds the output by size, because a string_view need not be null-terminated.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace ipu_compiler::lifetime_detail
