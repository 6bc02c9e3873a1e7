// SHA-256 digests of the package: the incremental hasher and the hexadecimal
// form in which digests are logged (both shared from ipu_common), and the
// length-prefixed text form that the build digest uses. Blobs are addressed by
// the digest of their bytes; the build digest hashes a whole application.
#pragma once

#include <string_view>

#include "ipu_common/sha256.hpp"

namespace ipu_package {

using Digest = ipu_common::Sha256Digest;
using ipu_common::hex_digest;
using ipu_common::Sha256;

// Feeds a text as its byte length (u64, little-endian) followed by its bytes.
void hash_string(Sha256& hasher, std::string_view text);

}  // namespace ipu_package
