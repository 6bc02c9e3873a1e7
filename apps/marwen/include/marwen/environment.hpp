// Environment: the run program's view of its environment variables. Every
// setting of a run is read through one of these, so the configuration readers
// can be given a fixed table in tests instead of the process environment.
// Three ways of reading: raw bytes (presence switches and paths), text (valid
// UTF-8 only, by ipu_common::is_utf8; other bytes count as unset) and the
// presence of a name.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ipu_common/environment.hpp"

namespace marwen {

class Environment {
 public:
  // Returns a variable's bytes, or nothing when it is unset.
  using Lookup = ipu_common::EnvironmentLookup;

  explicit Environment(Lookup lookup) : lookup_(std::move(lookup)) {}

  // The environment of this process (getenv).
  static Environment process();
  // A fixed table of variables.
  static Environment from_map(std::map<std::string, std::string, std::less<>> variables);

  // The variable's bytes, whatever they are.
  std::optional<std::string> raw(std::string_view name) const { return lookup_(name); }
  // The variable's value when it is set and valid UTF-8.
  std::optional<std::string> text(std::string_view name) const;
  // Presence switch: set to anything, the empty text and non-UTF-8 bytes included.
  bool is_set(std::string_view name) const { return raw(name).has_value(); }
  // Path variable: the raw bytes as a file-system path.
  std::optional<std::filesystem::path> path(std::string_view name) const;

 private:
  Lookup lookup_;
};

// `text` without leading and trailing Unicode white space (White_Space
// property). `text` must be valid UTF-8.
std::string_view trim_unicode_space(std::string_view text) noexcept;

}  // namespace marwen
