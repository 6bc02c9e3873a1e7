// ExecutionError: why the emulated card stopped running its tiles (a receive
// without a matching send, two writes to one word, a word the control code
// never holds, a kernel the card does not implement, ...). The message names
// the tile, the exchange step or address involved. Thrown by the tile and
// exchange executors; the card records it as a protocol error and stops
// acknowledging hand-overs.
#pragma once

#include <fmt/format.h>

#include <string>

#include "ipu_common/error.hpp"

namespace emulated_card {

class ExecutionError : public ipu_common::Error {
 public:
  explicit ExecutionError(std::string message) : Error(std::move(message)) {}
  std::string debug() const override { return "Execution(" + ipu_common::debug_quote(display()) + ")"; }
  std::string_view kind_name() const noexcept override { return "Execution"; }
};

template <typename... Args>
[[noreturn]] void execution_fault(fmt::format_string<Args...> format, Args&&... args) {
  throw ExecutionError(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace emulated_card
