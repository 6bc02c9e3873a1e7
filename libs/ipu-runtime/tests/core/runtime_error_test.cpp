/*
 * Checks RuntimeError's two kinds. A formatted message's what() is the plain text, and its debug()
 * wraps that text as Message("...") with inner quotes escaped. The integer-conversion error has
 * fixed texts.
 */
#include "ipu_runtime/core/runtime_error.hpp"

#include <gtest/gtest.h>

namespace ipu_runtime {
namespace {

TEST(RuntimeError, MessageDisplaysItselfAndQuotesInDebugForm) {
  try {
    fail("host tensor {} has {} bytes", "a\"b", 10);
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.kind(), RuntimeError::Kind::Message);
    EXPECT_STREQ(e.what(), "host tensor a\"b has 10 bytes");
    EXPECT_EQ(e.debug(), "Message(\"host tensor a\\\"b has 10 bytes\")");
    EXPECT_EQ(e.kind_name(), "Message");
    return;
  }
  // Reached only if fail returned without throwing.
  FAIL() << "no error";
}

TEST(RuntimeError, IntegerConversionHasTheFixedText) {
  const auto e = RuntimeError::integer_conversion();
  EXPECT_EQ(e.kind(), RuntimeError::Kind::IntegerConversion);
  EXPECT_STREQ(e.what(), "out of range integral type conversion attempted");
  EXPECT_EQ(e.debug(), "IntegerConversion");
}

}  // namespace
}  // namespace ipu_runtime
