// RunError: the run program's one exception type, and the one place where a
// stopped run ends. Every check of the run program (a bad environment
// variable, a failed comparison, a broken planning invariant of the run
// driver) throws a RunError; `run_or_stop` runs the program's body and turns
// any escaping error into the stop: the message on standard error and exit
// status 101 (through ipu_common::fatal).
#pragma once

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "ipu_common/error.hpp"

namespace marwen {

class RunError : public ipu_common::Error {
 public:
  // Config: an environment variable or a combination of settings is refused.
  // Check: a check of the run failed (a comparison, a size, an invariant).
  // Io: a file of the run could not be read or written.
  enum class Kind { Config, Check, Io };

  static RunError config(std::string message) { return RunError(Kind::Config, std::move(message)); }
  static RunError check(std::string message) { return RunError(Kind::Check, std::move(message)); }
  static RunError io(std::string message) { return RunError(Kind::Io, std::move(message)); }

  Kind kind() const noexcept { return kind_; }
  // Config("text"), Check("text") or Io("text").
  std::string debug() const override;
  std::string_view kind_name() const noexcept override;

 private:
  RunError(Kind kind, std::string message) : ipu_common::Error(std::move(message)), kind_(kind) {}
  Kind kind_;
};

// Formats a message and throws it as a Config error.
template <typename... Args>
[[noreturn]] void fail_config(fmt::format_string<Args...> format, Args&&... args) {
  throw RunError::config(fmt::format(format, std::forward<Args>(args)...));
}

// Formats a message and throws it as a Check error.
template <typename... Args>
[[noreturn]] void fail_check(fmt::format_string<Args...> format, Args&&... args) {
  throw RunError::check(fmt::format(format, std::forward<Args>(args)...));
}

// The text a stopped run prints for an error: a RunError's own message, the
// debug form of any other component's error, what() of anything else.
std::string stop_message(const std::exception& error);

// Runs `body`; returns 0 when it returns. Any exception that escapes stops the
// process: "fatal: <stop_message>" on standard error, exit status 101.
int run_or_stop(const std::function<void()>& body);

}  // namespace marwen
