// Throwing the compiler's Memory errors from the memory area.
#pragma once

#include <string>

namespace ipu_compiler::memory_detail {

[[noreturn]] void throw_memory_error(std::string message);

}  // namespace ipu_compiler::memory_detail
