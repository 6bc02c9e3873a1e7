#include "ipu_runtime/core/runtime_error.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace ipu_runtime {
namespace {

TEST(RuntimeError, MessageIsDisplayedAsWrittenAndQuotedInDebug) {
  try {
    fail("static runtime has no {} symbol", "veltra_x");
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.kind(), RuntimeError::Kind::Message);
    EXPECT_STREQ(e.what(), "static runtime has no veltra_x symbol");
    EXPECT_EQ(e.debug(), "Message(\"static runtime has no veltra_x symbol\")");
  }
}

TEST(RuntimeError, NarrowRefusesValuesOutsideTheTarget) {
  EXPECT_EQ(narrow<std::uint32_t>(std::uint64_t{0xFFFFFFFF}), 0xFFFFFFFFu);
  EXPECT_EQ(narrow<std::uint8_t>(255), 255);
  try {
    narrow<std::uint32_t>(std::uint64_t{0x100000000});
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.kind(), RuntimeError::Kind::IntegerConversion);
    EXPECT_STREQ(e.what(), "out of range integral type conversion attempted");
    EXPECT_EQ(e.debug(), "IntegerConversion");
  }
  EXPECT_THROW(narrow<std::uint16_t>(-1), RuntimeError);
}

}  // namespace
}  // namespace ipu_runtime
