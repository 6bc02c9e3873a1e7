// The length-prefixed text form of the build digest.
#include "ipu_package/digest.hpp"

namespace ipu_package {

void hash_string(Sha256& hasher, std::string_view text) {
  hasher.update_u64(text.size());
  hasher.update(text);
}

}  // namespace ipu_package
