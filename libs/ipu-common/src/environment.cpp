// The process environment's lookup.
#include "ipu_common/environment.hpp"

#include <cstdlib>

namespace ipu_common {

// The name is copied to get a terminated string for getenv, and the value is copied out; an unset
// variable gives no value.
std::optional<std::string> process_environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace ipu_common
