// The environment lookup every reader of environment variables goes through:
// a function from a variable's name to its raw bytes (none when unset). The
// readers take one as a parameter so that tests hand them a fixed table
// instead of the process environment; the run program's `Environment`, the
// host run options, the profile granularity and the kernel cache root use it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ipu_common {

// The value of an environment variable as raw bytes, or none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup of the process environment (getenv).
std::optional<std::string> process_environment_variable(std::string_view name);

}  // namespace ipu_common
