// The reader's UTF-8 check: a copy of well-formed text, a Utf8Error naming
// where the text stops being UTF-8 (the cases of the check itself are
// ipu-common's).
#include "utf8.hpp"

#include <gtest/gtest.h>

#include "ipu_package/package_error.hpp"

namespace ipu_package {
namespace {

TEST(Utf8, CheckedCopyThrowsUtf8Errors) {
  EXPECT_EQ(detail::checked_utf8("f16"), "f16");
  try {
    detail::checked_utf8("a\xc3");
    FAIL() << "no error";
  } catch (const PackageError& e) {
    EXPECT_EQ(e.kind(), PackageError::Kind::Utf8);
    EXPECT_STREQ(e.what(), "invalid UTF-8 text: incomplete utf-8 byte sequence from index 1");
  }
}

}  // namespace
}  // namespace ipu_package
