// Helpers shared by the packager tests.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/address_range.hpp"

namespace ipu_runtime::packager_test {

// The display text of the RuntimeError `call` throws, or "no error".
inline std::string error_text(const std::function<void()>& call) {
  try {
    call();
  } catch (const RuntimeError& e) {
    return e.what();
  }
  return "no error";
}

inline std::string error_text(const std::optional<RuntimeError>& error) {
  return error ? std::string(error->what()) : "no error";
}

}  // namespace ipu_runtime::packager_test

namespace ipu_runtime {
inline void PrintTo(const AddressRange& range, std::ostream* out) {
  *out << std::hex << "0x" << range.start << "..0x" << range.end;
}
}  // namespace ipu_runtime
