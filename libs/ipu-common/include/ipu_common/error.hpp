// Base of every component's error type. Each component (exchange encoder,
// compiler, package, ...) derives one exception type from it that carries the
// component's error kind, its display text (what()) and its debug form.
#pragma once

#include <exception>
#include <string>

namespace ipu_common {

class Error : public std::exception {
 public:
  // The display text: what a user reads ("invalid graph: ...").
  const char* what() const noexcept override { return display_.c_str(); }
  const std::string& display() const noexcept { return display_; }

  // The debug form: the kind name with its payload, e.g. Graph("...").
  virtual std::string debug() const = 0;

  // The kind's name as it appears in the debug form ("Graph", "Tile", ...).
  virtual std::string_view kind_name() const noexcept = 0;

 protected:
  explicit Error(std::string display) : display_(std::move(display)) {}

 private:
  std::string display_;
};

// Quotes a text the way debug forms show it: in double quotes, with quotes,
// backslashes and control characters escaped.
std::string debug_quote(std::string_view text);

}  // namespace ipu_common
