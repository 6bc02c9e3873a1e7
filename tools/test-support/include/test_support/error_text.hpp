// The display text of the error a call throws, for tests of every component:
// the error type is the caller's (RuntimeError, CompileError, ...), so this
// header depends on no component.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace test_support {

// The display text (what()) of the E that `call` throws, or "no error" when
// it throws nothing. Other exceptions pass through.
template <typename E, typename F>
std::string error_text(F&& call) {
  try {
    std::forward<F>(call)();
  } catch (const E& error) {
    return error.what();
  }
  return "no error";
}

// As error_text, but a call that throws nothing also fails the test.
template <typename E, typename F>
std::string thrown_error_text(F&& call) {
  try {
    std::forward<F>(call)();
  } catch (const E& error) {
    return error.what();
  }
  ADD_FAILURE() << "the call threw no error";
  return "no error";
}

}  // namespace test_support
