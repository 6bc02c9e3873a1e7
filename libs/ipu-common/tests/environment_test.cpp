// The process environment's lookup: the raw bytes of a set variable, the empty
// text included, and nothing for an unset one.
#include "ipu_common/environment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ipu_common {
namespace {

TEST(Environment, ProcessLookupGivesRawBytesOrNothing) {
  ::setenv("IPU_COMMON_TEST_SET", "a\xff b", 1);
  ::setenv("IPU_COMMON_TEST_EMPTY", "", 1);
  ::unsetenv("IPU_COMMON_TEST_UNSET");
  EXPECT_EQ(process_environment_variable("IPU_COMMON_TEST_SET"), "a\xff b");
  EXPECT_EQ(process_environment_variable("IPU_COMMON_TEST_EMPTY"), "");
  EXPECT_EQ(process_environment_variable("IPU_COMMON_TEST_UNSET"), std::nullopt);
  const EnvironmentLookup lookup = process_environment_variable;
  EXPECT_EQ(lookup("IPU_COMMON_TEST_SET"), "a\xff b");
  ::unsetenv("IPU_COMMON_TEST_SET");
  ::unsetenv("IPU_COMMON_TEST_EMPTY");
}

}  // namespace
}  // namespace ipu_common
