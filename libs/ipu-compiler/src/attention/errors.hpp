// Error helpers of the attention sources: format a message into the
// compiler's error kinds.
#pragma once

#include <fmt/format.h>

#include <utility>

#include "ipu_compiler/compile_error.hpp"

namespace ipu_compiler::attention::detail {

template <typename... Args>
[[noreturn]] void fail_graph(fmt::format_string<Args...> format, Args&&... args) {
  throw CompileError::graph(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void fail_memory(fmt::format_string<Args...> format, Args&&... args) {
  throw CompileError::memory(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ipu_compiler::attention::detail
