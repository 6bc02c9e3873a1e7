// Running one of the vendor's tools as a child process: the program path and
// its arguments as a vector (never through a shell), the program's own
// environment and standard streams, optionally standard output sent to an open
// file. The kernel toolchain runs the tile compiler and the object tool so.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ipu_elf {

// How long a tool may run before it is stopped: generous, far beyond any
// codelet build, so that only a tool that hangs reaches it.
inline constexpr std::chrono::seconds kToolTimeLimit{30 * 60};

struct Command {
  std::filesystem::path program;       // run as given (not searched in PATH)
  std::vector<std::string> arguments;  // after the program name
  int stdout_fd = -1;                  // when not negative, the child's standard output (the caller keeps it)
  std::string recipe;                  // what the run builds, named when it overruns its limit
  std::chrono::milliseconds time_limit = kToolTimeLimit;
};

// Starts the command, waits for it and succeeds only on a normal exit with
// code 0. ElfError::io when the process cannot be started (with the program
// path as context); otherwise ElfError::tool "{label} exited with {status}"
// with the status as exit_status_text gives it. A process still running at
// its time limit is killed and reaped: ElfError::tool "{label} did not finish
// within {limit} ({recipe}) and was stopped".
void run(const Command& command, std::string_view label);

// A wait status as text: "exit status: {code}" for a normal exit, "signal:
// {number} ({name})" for a process ended by a signal, with " (core dumped)"
// appended when it left a core.
std::string exit_status_text(int wait_status);

}  // namespace ipu_elf
