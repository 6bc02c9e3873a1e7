// Running a program of the build as a child process, as a user would: its
// path and arguments (no shell), an environment made only of the given
// variables, standard output and standard error captured through files. The
// end-to-end harness runs `marwen` and the test-model tool this way.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace marwen::e2e {

struct ChildResult {
  int exit_status = -1;  // the exit code of a normal exit, -1 for a signal
  std::string standard_output;
  std::string standard_error;

  // The standard output lines whose first word is `word`.
  std::vector<std::string> lines_starting(const std::string& word) const {
    std::vector<std::string> found;
    std::istringstream in(standard_output);
    for (std::string line; std::getline(in, line);)
      if (line.substr(0, line.find(' ')) == word) found.push_back(line);
    return found;
  }
};

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Runs `program` with `arguments` and exactly `variables` as its environment,
// its output captured in `scratch`/stdout and stderr; waits for it.
inline ChildResult run_child(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                             const std::map<std::string, std::string>& variables,
                             const std::filesystem::path& scratch) {
  const auto out_path = scratch / "stdout";
  const auto err_path = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (const auto& [name, value] : variables) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : env_text) envp.push_back(text.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(spawned));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("cannot wait for " + program.string());
  ChildResult result;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.standard_output = read_text(out_path);
  result.standard_error = read_text(err_path);
  return result;
}

}  // namespace marwen::e2e
