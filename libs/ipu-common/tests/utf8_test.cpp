// The UTF-8 check: the valid prefix and the invalid sequence's length, and
// the plain answer the environment readers use.
#include "ipu_common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ipu_common {
namespace {

struct Utf8Case {
  std::string text;
  std::optional<Utf8Fault> fault;
};

TEST(Utf8, ReportsTheFirstInvalidSequence) {
  const std::vector<Utf8Case> cases = {
      {"", std::nullopt},
      {"ipu21", std::nullopt},
      {"plain", std::nullopt},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", std::nullopt},
      {"\xc3\xa9\xe2\x80\x83\xf0\x9f\x98\x80", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"ab\xff", Utf8Fault{2, 1}},  // never a lead byte
      {"\xff", Utf8Fault{0, 1}},
      {"\x80", Utf8Fault{0, 1}},          // lone continuation
      {"\xc0\xaf", Utf8Fault{0, 1}},      // overlong two-byte form
      {"\xe0\x80\x80", Utf8Fault{0, 1}},  // overlong three-byte form
      {"\xe0\x80\xaf", Utf8Fault{0, 1}},
      {"\xed\xa0\x80", Utf8Fault{0, 1}},      // surrogate
      {"\xf4\x90\x80\x80", Utf8Fault{0, 1}},  // past U+10FFFF
      {"\xf5\x80\x80\x80", Utf8Fault{0, 1}},  // lead byte past F4
      {"x\xe2\x82z", Utf8Fault{1, 2}},        // third byte is not a continuation
      {"\xf0\x9f\x98z", Utf8Fault{0, 3}},     // fourth byte is not a continuation
      {"\xc3", Utf8Fault{0, std::nullopt}},   // ends inside a sequence
      {"ok\xf0\x9f\x98", Utf8Fault{2, std::nullopt}},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(find_utf8_fault(c.text), c.fault);
    EXPECT_EQ(is_utf8(c.text), !c.fault.has_value());
  }
}

}  // namespace
}  // namespace ipu_common
