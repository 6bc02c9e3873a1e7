/*
 * Stops the process with status 101 through _Exit, which runs no exit handlers and flushes no
 * streams, so standard output is flushed first and the "fatal: " line is flushed after it.
 */
#include "ipu_common/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace ipu_common {

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace ipu_common
