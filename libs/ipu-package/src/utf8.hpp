// UTF-8 checking of the package reader's text fields. The message library
// hands texts over as bytes; the reader accepts only well-formed UTF-8
// (no overlong forms, no surrogates, nothing past U+10FFFF).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ipu_package/package_error.hpp"

namespace ipu_package::detail {

// Where the bytes stop being UTF-8, or no value when they are well-formed.
std::optional<Utf8Error> find_utf8_error(std::string_view bytes);

// A copy of the bytes; PackageError::Utf8 when they are not UTF-8.
std::string checked_utf8(std::string_view bytes);

}  // namespace ipu_package::detail
