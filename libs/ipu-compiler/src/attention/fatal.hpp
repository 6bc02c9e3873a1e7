// Internal invariants of the attention planner: a broken one stops the run.
#pragma once

#include <string_view>

namespace ipu_compiler::attention::detail {

// Prints the message to standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace ipu_compiler::attention::detail
