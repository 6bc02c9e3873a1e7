// The reader's text check: the shared UTF-8 check's fault as a Utf8Error.
#include "utf8.hpp"

#include "ipu_common/utf8.hpp"
#include "ipu_package/package_error.hpp"

namespace ipu_package::detail {

std::string checked_utf8(std::string_view bytes) {
  if (auto fault = ipu_common::find_utf8_fault(bytes)) {
    throw PackageError::utf8(Utf8Error(fault->valid_up_to, fault->error_len));
  }
  return std::string(bytes);
}

}  // namespace ipu_package::detail
