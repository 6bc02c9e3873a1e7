/*
 * Checks how a RunError becomes text and how run_or_stop ends the process. what() gives the bare
 * message, debug() wraps it in the kind's name with inner quotes escaped, and stop_message uses a
 * RunError's own text but another component's debug form. A throwing call exits with status 101
 * and prints "fatal: " and that message on standard error.
 */
#include "marwen/run_error.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "ipu_compiler/core/compile_error.hpp"

namespace marwen {
namespace {

TEST(RunError, DisplayAndDebugForms) {
  const auto error = RunError::config("SigLIP batch size exceeds u16");
  EXPECT_STREQ(error.what(), "SigLIP batch size exceeds u16");
  EXPECT_EQ(error.debug(), "Config(\"SigLIP batch size exceeds u16\")");
  // Inner quotes are escaped, so a b in quotes becomes Check("a \"b\"") in the debug form.
  EXPECT_EQ(RunError::check("a \"b\"").debug(), "Check(\"a \\\"b\\\"\")");
}

TEST(RunError, StopMessageUsesOwnTextOrOtherComponentsDebugForm) {
  EXPECT_EQ(stop_message(RunError::check("output cosine 0.5 is below 0.995")),
            "output cosine 0.5 is below 0.995");
  EXPECT_EQ(stop_message(ipu_compiler::CompileError::memory("no room")), "Memory(\"no room\")");
  EXPECT_EQ(stop_message(std::runtime_error("disk full")), "disk full");
}

TEST(RunOrStopDeathTest, StopsWithStatus101AndTheMessageOnStandardError) {
  // The threadsafe style starts a fresh copy of the test program for each death case instead of
  // forking the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_or_stop([] { fail_config("{} must be set", "IPU_CONFIG"); }), testing::ExitedWithCode(101),
              "fatal: IPU_CONFIG must be set");
  EXPECT_EXIT(run_or_stop([] { throw ipu_compiler::CompileError::graph("bad"); }),
              testing::ExitedWithCode(101), "fatal: Graph\\(\"bad\"\\)");
  EXPECT_EQ(run_or_stop([] {}), 0);
}

}  // namespace
}  // namespace marwen
