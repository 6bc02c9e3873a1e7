// SHA-256 digests of the package: an incremental hasher over OpenSSL's EVP
// interface, the length-prefixed text form that the build digest uses, and the
// hexadecimal form in which digests are logged. Blobs are addressed by the
// digest of their bytes; the build digest hashes a whole application.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace ipu_package {

using Digest = std::array<std::uint8_t, 32>;

// An incremental SHA-256 computation. Feed bytes with update() and the
// little-endian integer helpers, then take the digest with finish() once.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  void update_u32(std::uint32_t value);  // four bytes, little-endian
  void update_u64(std::uint64_t value);  // eight bytes, little-endian

  // The digest of everything fed so far; the hasher takes no more input.
  Digest finish();

  // The digest of one byte buffer.
  static Digest of(std::span<const std::uint8_t> bytes);

 private:
  evp_md_ctx_st* context_;
  bool finished_ = false;
};

// Feeds a text as its byte length (u64, little-endian) followed by its bytes.
void hash_string(Sha256& hasher, std::string_view text);

// The 64-character lowercase hexadecimal form of a digest, high half of each
// byte first.
std::string hex_digest(const Digest& digest);

}  // namespace ipu_package
