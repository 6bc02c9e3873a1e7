// UTF-8 checking of the package reader's text fields. The message library
// hands texts over as bytes; the reader accepts only well-formed UTF-8
// (ipu_common::find_utf8_fault) and reports where a text stops being UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace ipu_package::detail {

// A copy of the bytes; PackageError::Utf8 when they are not UTF-8.
std::string checked_utf8(std::string_view bytes);

}  // namespace ipu_package::detail
