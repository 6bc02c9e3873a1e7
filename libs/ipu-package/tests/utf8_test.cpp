// The reader's UTF-8 check: the valid prefix and the invalid sequence's length.
#include "utf8.hpp"

#include <gtest/gtest.h>

namespace ipu_package {
namespace {

struct Utf8Case {
  std::string text;
  std::optional<std::pair<std::size_t, std::optional<std::uint8_t>>> error;  // valid_up_to, error_len
};

TEST(Utf8, ReportsTheFirstInvalidSequence) {
  std::vector<Utf8Case> cases = {
      {"", std::nullopt},
      {"ipu21", std::nullopt},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"ab\xff", {{2, 1}}},            // never a lead byte
      {"\x80", {{0, 1}}},              // lone continuation
      {"\xc0\xaf", {{0, 1}}},          // overlong two-byte form
      {"\xe0\x80\x80", {{0, 1}}},      // overlong three-byte form
      {"\xed\xa0\x80", {{0, 1}}},      // surrogate
      {"\xf4\x90\x80\x80", {{0, 1}}},  // past U+10FFFF
      {"\xf5\x80\x80\x80", {{0, 1}}},  // lead byte past F4
      {"x\xe2\x82z", {{1, 2}}},        // third byte is not a continuation
      {"\xf0\x9f\x98z", {{0, 3}}},     // fourth byte is not a continuation
      {"\xc3", {{0, std::nullopt}}},   // ends inside a sequence
      {"ok\xf0\x9f\x98", {{2, std::nullopt}}},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto error = detail::find_utf8_error(c.text);
    ASSERT_EQ(error.has_value(), c.error.has_value());
    if (!error) continue;
    EXPECT_EQ(error->valid_up_to(), c.error->first);
    EXPECT_EQ(error->error_len(), c.error->second);
  }
}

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
