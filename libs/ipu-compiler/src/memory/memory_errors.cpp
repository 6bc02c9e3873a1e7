/*
 * Raises a CompileError of the memory kind that carries the given message.
 */
#include "memory/memory_errors.hpp"

#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler::memory_detail {

void throw_memory_error(std::string message) { throw CompileError::memory(std::move(message)); }

}  // namespace ipu_compiler::memory_detail
