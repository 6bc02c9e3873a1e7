/*
 * Tests run(), which starts a Command's program and turns a nonzero exit, a signal, an overrun of
 * the command's time limit or a failure to start into an ElfError, and tests exit_status_text,
 * which words a raw wait status. failure_of runs a command that is expected to fail and hands back
 * the error it threw.
 */
#include "ipu_elf/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ipu_elf/elf_error.hpp"
#include "test_support/temp_folder.hpp"
#include "toolchain_test_support.hpp"

namespace ipu_elf {
namespace {

// Returns the ElfError that run threw. If run returns normally, it records a test failure and
// returns an empty Tool error, so the caller's checks still run and fail too.
ElfError failure_of(const Command& command, std::string_view label) {
  try {
    run(command, label);
  } catch (const ElfError& error) {
    return error;
  }
  ADD_FAILURE() << "the command succeeded";
  return ElfError::tool("");
}

TEST(Run, ExitStatusAndSignalMessages) {
  struct Case {
    std::string script;
    std::string message;
  };
  // Each script ends its own shell. "exit N" gives an exit status, and "kill -SIG $$" signals the
  // shell's own process, so the message names the signal number and its name.
  const Case cases[] = {
      {"exit 3", "popc exited with exit status: 3"},
      {"exit 255", "popc exited with exit status: 255"},
      {"kill -KILL $$", "popc exited with signal: 9 (SIGKILL)"},
      {"kill -TERM $$", "popc exited with signal: 15 (SIGTERM)"},
  };
  for (const Case& c : cases) {
    const ElfError error = failure_of(Command{"/bin/sh", {"-c", c.script}}, "popc");
    EXPECT_EQ(error.kind(), ElfError::Kind::Tool) << c.script;
    EXPECT_EQ(error.what(), "tool failed: " + c.message) << c.script;
  }
  EXPECT_NO_THROW(run(Command{"/bin/sh", {"-c", "exit 0"}}, "popc"));
}

TEST(Run, ArgumentsAreNotInterpretedByAShell) {
  test_support::TempFolder scratch{"ipu-elf-test"};
  const std::filesystem::path out = scratch / "out.txt";
  // The descriptor is the third Command member, and the file's content shows that printf's output
  // lands in it.
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  // printf receives each argument unchanged: no word splitting, globbing or substitution.
  run(Command{"/usr/bin/printf", {"[%s]", "a b", "*", "$HOME", "; rm -rf x"}, fd}, "printf");
  ::close(fd);
  // The brackets mark each argument's boundary: four arguments arrive as four bracketed texts,
  // with the space, star, dollar and semicolon kept literally.
  EXPECT_EQ(testing::read_text(out), "[a b][*][$HOME][; rm -rf x]");
}

TEST(Run, AToolThatNeverReturnsIsStoppedAtItsLimit) {
  test_support::TempFolder scratch{"ipu-elf-test"};
  testing::write_script(scratch / "hang", "exec sleep 100");
  // The members are the program, no arguments, descriptor -1, a context text and a 200 ms limit.
  // The message prints the limit in seconds (0.2 s) and puts the context in parentheses.
  Command command{scratch / "hang", {}, -1, "kernel add_f16 from add_f16.S", std::chrono::milliseconds(200)};
  EXPECT_STREQ(failure_of(command, "popc").what(),
               "tool failed: popc did not finish within 0.2 s (kernel add_f16 from add_f16.S) and was stopped");
}

TEST(Run, StartFailureIsIo) {
  // A program that cannot be started counts as Io, not Tool, and its debug text names the path.
  const ElfError error = failure_of(Command{"/nonexistent/bin/popc", {}}, "popc");
  EXPECT_EQ(error.kind(), ElfError::Kind::Io);
  EXPECT_EQ(error.io_code(), std::errc::no_such_file_or_directory);
  EXPECT_NE(error.debug().find("/nonexistent/bin/popc"), std::string::npos);
}

TEST(ExitStatusText, CoreDumpIsNamed) {
  // A wait status as waitpid reports it for SIGABRT with a core dump.
  EXPECT_EQ(exit_status_text(SIGABRT | 0x80), "signal: 6 (SIGABRT) (core dumped)");
  // In a raw wait status the signal sits in the low seven bits and 0x80 marks a core dump. The
  // exit code sits in bits 8 to 15, so 2 << 8 reads as exit status 2.
  EXPECT_EQ(exit_status_text(2 << 8), "exit status: 2");
}

}  // namespace
}  // namespace ipu_elf
