// Stopping the run on a broken precondition of the lifetime area's operations.
#pragma once

#include <string_view>

namespace ipu_compiler::lifetime_detail {

// Writes the message to standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

}  // namespace ipu_compiler::lifetime_detail
