// Small helpers shared by the lowering passes.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "ipu_compiler/compile_error.hpp"
#include "ipu_compiler/schedule.hpp"

namespace ipu_compiler::lowering_detail {

// The tensor identifier as the number messages show.
inline std::uint64_t tensor_number(TensorId tensor) { return static_cast<std::uint64_t>(tensor); }

template <typename... Args>
[[noreturn]] void fail_graph(fmt::format_string<Args...> format, Args&&... args) {
  throw CompileError::graph(fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void fail_memory(fmt::format_string<Args...> format, Args&&... args) {
  throw CompileError::memory(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ipu_compiler::lowering_detail
