// Test helper shared by the compiler areas' tests: the display text of the
// CompileError a call throws.
#pragma once

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ipu_compiler/core/compile_error.hpp"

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

// The display text of the error `call` throws, which must be of `kind`;
// reports a test failure when it throws nothing.
inline std::string error_text_of_kind(CompileError::Kind kind, const std::function<void()>& call) {
  try {
    call();
  } catch (const CompileError& e) {
    EXPECT_EQ(e.kind(), kind);
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

}  // namespace ipu_compiler::test_support
