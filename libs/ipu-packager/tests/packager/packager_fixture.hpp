// Helpers shared by the packager tests.
#pragma once

#include <optional>
#include <string>

#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/address_range.hpp"
#include "test_support/error_text.hpp"

namespace ipu_runtime::packager_test {

// The display text of the error `call` throws (error_text<RuntimeError>), or
// of an error a check returns; "no error" when there is none.
using test_support::error_text;

inline std::string error_text(const std::optional<RuntimeError>& error) {
  return error ? std::string(error->what()) : "no error";
}

}  // namespace ipu_runtime::packager_test

namespace ipu_runtime {
inline void PrintTo(const AddressRange& range, std::ostream* out) {
  *out << std::hex << "0x" << range.start << "..0x" << range.end;
}
}  // namespace ipu_runtime
