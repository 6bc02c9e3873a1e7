// Child processes through posix_spawn: argument vector, inherited environment,
// optional standard-output redirection, and the exit-status text.
#include "ipu_elf/process.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <system_error>

#include "ipu_elf/elf_error.hpp"

// The parent's own environment, passed unchanged as the child's environment in both spawn paths.
extern char** environ;

namespace ipu_elf {

namespace {

// Turns an errno-style number into ElfError::io with the program path as context; both a failed
// spawn and a failed waitpid end here.
[[noreturn]] void fail_start(int error, const Command& command) {
  throw ElfError::io(std::error_code(error, std::generic_category()), command.program.string());
}

// Spawns the program with `argv`; returns the error number of a failed start.
int spawn(const Command& command, char* const* argv, pid_t& pid) {
  // With no redirection (a negative descriptor) the child inherits this process's standard output,
  // so no file actions are built.
  if (command.stdout_fd < 0)
    return ::posix_spawn(&pid, command.program.c_str(), nullptr, nullptr, argv, environ);
  posix_spawn_file_actions_t actions;
  // A failed init returns before destroy, since there is then nothing to destroy.
  if (const int error = ::posix_spawn_file_actions_init(&actions); error != 0) return error;
  // The child duplicates stdout_fd onto descriptor 1 before exec; the actions are destroyed
  // whether the spawn succeeded or not.
  int error = ::posix_spawn_file_actions_adddup2(&actions, command.stdout_fd, STDOUT_FILENO);
  if (error == 0) error = ::posix_spawn(&pid, command.program.c_str(), &actions, nullptr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  return error;
}

// Builds a null-terminated argv whose first element is the program path, followed by the
// arguments, then spawns and returns the child's pid or throws ElfError::io.
pid_t start(const Command& command) {
  std::vector<std::string> texts;
  texts.reserve(command.arguments.size() + 1);
  texts.push_back(command.program.string());
  texts.insert(texts.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  argv.reserve(texts.size() + 1);
  // argv points into the strings held by texts, so texts must stay alive and unchanged until spawn
  // returns.
  for (std::string& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  if (const int error = spawn(command, argv.data(), pid); error != 0) fail_start(error, command);
  return pid;
}

// The child's wait status, or nothing when it is still running at the
// command's time limit (it is then killed and reaped).
std::optional<int> wait_for(pid_t pid, const Command& command) {
  using Clock = std::chrono::steady_clock;
  // Polls with WNOHANG rather than blocking, so the deadline can be checked between polls.
  const auto deadline = Clock::now() + command.time_limit;
  auto pause = std::chrono::milliseconds(1);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    // EINTR just polls again; any other waitpid failure throws.
    if (done < 0 && errno != EINTR) fail_start(errno, command);
    if (Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
    // Pauses double 1, 2, 4 ... ms up to 50 ms, and each sleep is cut to the time left before the
    // deadline.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  // The blocking wait reaps the killed child so no zombie remains, retrying only on EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

}  // namespace

// For example a normal exit with code 3 gives "exit status: 3", and a child killed by signal 9
// gives "signal: 9 (SIGKILL)" when an abbreviation is known.
std::string exit_status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    const char* abbreviation = ::sigabbrev_np(number);
    std::string text = abbreviation != nullptr ? fmt::format("signal: {} (SIG{})", number, abbreviation)
                                               : fmt::format("signal: {}", number);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  // Any other status, such as a stopped child, is shown raw in hex.
  return fmt::format("wait status: {:#x}", wait_status);
}

// Succeeds only on a normal exit with status 0; a timeout and every other status throw
// ElfError::tool, prefixed with the label.
void run(const Command& command, std::string_view label) {
  const pid_t pid = start(command);
  const std::optional<int> status = wait_for(pid, command);
  if (!status) {
    // The limit is converted to seconds as a double, so 1500 ms prints as 1.5.
    const auto limit = std::chrono::duration<double>(command.time_limit).count();
    throw ElfError::tool(fmt::format("{} did not finish within {} s ({}) and was stopped", label, limit,
                                     command.recipe.empty() ? command.program.string() : command.recipe));
  }
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return;
  throw ElfError::tool(fmt::format("{} exited with {}", label, exit_status_text(*status)));
}

}  // namespace ipu_elf
