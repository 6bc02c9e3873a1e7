// CompileError construction, debug forms and cause.
#include "ipu_compiler/core/compile_error.hpp"

#include <fmt/format.h>

#include "ipu_exchange/error.hpp"

namespace ipu_compiler {

// The display text goes to the ipu_common::Error base, message_ keeps the bare detail for debug(),
// and cause_ is a shared_ptr, so copies of one error share a single cause object.
CompileError::CompileError(Kind kind, std::string display, std::string message,
                           std::shared_ptr<const ipu_common::Error> cause)
    : ipu_common::Error(std::move(display)),
      kind_(kind),
      message_(std::move(message)),
      cause_(std::move(cause)) {}

CompileError CompileError::graph(std::string message) {
  std::string display = fmt::format("invalid graph: {}", message);
  return CompileError(Kind::Graph, std::move(display), std::move(message), nullptr);
}

CompileError CompileError::memory(std::string message) {
  std::string display = fmt::format("SRAM allocation failed: {}", message);
  return CompileError(Kind::Memory, std::move(display), std::move(message), nullptr);
}

// Exchange errors keep an empty message_ and store a copy of the ExchangeError as cause_, so
// debug() prints the cause's own debug form.
CompileError CompileError::exchange(const ipu_exchange::ExchangeError& error) {
  std::string display = fmt::format("exchange lowering failed: {}", error.display());
  return CompileError(Kind::Exchange, std::move(display), std::string(),
                      std::make_shared<const ipu_exchange::ExchangeError>(error));
}

// exchange() stores an ExchangeError as the cause, and the static_cast relies on that. Graph and
// Memory errors give null.
const ipu_exchange::ExchangeError* CompileError::exchange_error() const noexcept {
  return kind_ == Kind::Exchange ? static_cast<const ipu_exchange::ExchangeError*>(cause_.get()) : nullptr;
}

// For example, graph(m) debugs as Graph(...) with m passed through debug_quote. An Exchange error
// debugs as Exchange(cause debug).
std::string CompileError::debug() const {
  if (kind_ == Kind::Exchange && cause_) {
    return fmt::format("Exchange({})", cause_->debug());
  }
  return fmt::format("{}({})", kind_name(), ipu_common::debug_quote(message_));
}

std::string_view CompileError::kind_name() const noexcept {
  switch (kind_) {
    case Kind::Graph:
      return "Graph";
    case Kind::Memory:
      return "Memory";
    case Kind::Exchange:
      return "Exchange";
  }
  // Reached only for a Kind value outside the three cases above.
  return "Graph";
}

}  // namespace ipu_compiler
