// CompileError: the one exception type of the planning core (schedule model,
// allocation store, memory policy, lowering and every planner). Kinds: Graph
// (malformed request or schedule), Memory (failed SRAM placement or address
// resolution) and Exchange (wraps the exchange encoder's error).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "ipu_common/error.hpp"

namespace ipu_exchange {
class ExchangeError;
}

namespace ipu_compiler {

class CompileError : public ipu_common::Error {
 public:
  enum class Kind { Graph, Memory, Exchange };

  // Display "invalid graph: <message>".
  static CompileError graph(std::string message);
  // Display "SRAM allocation failed: <message>".
  static CompileError memory(std::string message);
  // Display "exchange lowering failed: <exchange error's display>".
  static CompileError exchange(const ipu_exchange::ExchangeError& error);

  Kind kind() const noexcept { return kind_; }
  // The Graph or Memory text (empty for Exchange).
  const std::string& message() const noexcept { return message_; }
  // The wrapped exchange error (Exchange only, else nullptr).
  const ipu_exchange::ExchangeError* exchange_error() const noexcept;
  // The underlying cause: the wrapped exchange error for Exchange, nullptr
  // for Graph and Memory.
  const ipu_common::Error* cause() const noexcept { return cause_.get(); }

  // Graph("text"), Memory("text"), Exchange(<exchange error's debug form>).
  std::string debug() const override;
  std::string_view kind_name() const noexcept override;

 private:
  CompileError(Kind kind, std::string display, std::string message,
               std::shared_ptr<const ipu_common::Error> cause);

  Kind kind_;
  std::string message_;
  std::shared_ptr<const ipu_common::Error> cause_;
};

// Formats a message and throws it as a Graph error.
template <typename... Args>
[[noreturn]] void fail_graph(fmt::format_string<Args...> format, Args&&... args) {
  throw CompileError::graph(fmt::format(format, std::forward<Args>(args)...));
}

// Formats a message and throws it as a Memory error.
template <typename... Args>
[[noreturn]] void fail_memory(fmt::format_string<Args...> format, Args&&... args) {
  throw CompileError::memory(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace ipu_compiler
