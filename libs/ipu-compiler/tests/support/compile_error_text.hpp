// Test helper shared by the compiler areas' tests: the display text of the
// CompileError a call throws.
#pragma once

#include <string>

#include "ipu_compiler/compile_error.hpp"

namespace ipu_compiler::test_support {

// The display text of the CompileError `f` throws, or "no error".
template <typename F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const CompileError& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace ipu_compiler::test_support
