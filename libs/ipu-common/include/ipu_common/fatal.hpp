// Stopping the run on a broken internal invariant ("the run stops"). Errors a
// caller can act on are exceptions of the component's error type; fatal() is
// only for states that valid inputs and the system's own planners never make.
#pragma once

#include <string_view>

namespace ipu_common {

// Flushes the log, writes "fatal: <message>" to standard error and ends the
// process with exit status 101, the run program's failure status.
[[noreturn]] void fatal(std::string_view message);

}  // namespace ipu_common
