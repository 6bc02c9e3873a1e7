// SHA-256 over OpenSSL's EVP interface: an incremental hasher with
// little-endian integer helpers, and the lowercase hexadecimal form of a
// digest. The package digests blobs and whole applications with it; the kernel
// toolchain forms its cache keys with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace ipu_common {

using Sha256Digest = std::array<std::uint8_t, 32>;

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
  Sha256Digest finish();

  // The digest of one byte buffer.
  static Sha256Digest of(std::span<const std::uint8_t> bytes);

 private:
  evp_md_ctx_st* context_;
  bool finished_ = false;
};

// The 64-character lowercase hexadecimal form of a digest, high half of each
// byte first.
std::string hex_digest(const Sha256Digest& digest);

}  // namespace ipu_common
