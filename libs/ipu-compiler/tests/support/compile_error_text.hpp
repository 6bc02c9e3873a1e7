// Test helpers shared by every compiler area's tests: the display text of the
// CompileError a call throws (the shared helper), and expectations on its kind
// and text.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ipu_compiler/core/compile_error.hpp"
#include "test_support/error_text.hpp"

namespace ipu_compiler::test_support {

// The display text of the CompileError `call` throws, or "no error":
// error_text<CompileError>(call).
using ::test_support::error_text;

// The display text of the error `call` throws, which must be of `kind`;
// reports a test failure and returns "no error" when it throws nothing.
template <typename F>
std::string error_text_of_kind(CompileError::Kind kind, F&& call) {
  try {
    call();
  } catch (const CompileError& e) {
    EXPECT_EQ(e.kind(), kind) << e.debug();
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "no error";
}

// Expects `call` to throw a CompileError of `kind` whose display is `display`.
template <typename F>
void expect_compile_error(F&& call, CompileError::Kind kind, const std::string& display) {
  EXPECT_EQ(error_text_of_kind(kind, std::forward<F>(call)), display);
}

template <typename F>
void expect_graph_error(F&& call, const std::string& display) {
  expect_compile_error(std::forward<F>(call), CompileError::Kind::Graph, display);
}

template <typename F>
void expect_memory_error(F&& call, const std::string& display) {
  expect_compile_error(std::forward<F>(call), CompileError::Kind::Memory, display);
}

}  // namespace ipu_compiler::test_support
