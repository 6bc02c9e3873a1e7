// SHA-256 through OpenSSL's EVP digest interface, fed incrementally.
#include "ipu_common/sha256.hpp"

#include <openssl/evp.h>

#include "ipu_common/fatal.hpp"

namespace ipu_common {

// A failed allocation or init is fatal, so every constructed object holds a ready context.
Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  // Failure here means OpenSSL could not allocate or find its built-in SHA-256.
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
    ipu_common::fatal("SHA-256 digest could not be initialised");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::span<const std::uint8_t> bytes) {
  // After finish the context is never reinitialised, so any later update or finish is fatal.
  if (finished_) ipu_common::fatal("SHA-256 digest fed after it was finished");
  // Empty input skips the OpenSSL call entirely.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) {
    ipu_common::fatal("SHA-256 digest update failed");
  }
}

void Sha256::update(std::string_view bytes) {
  update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

void Sha256::update_u32(std::uint32_t value) {
  std::array<std::uint8_t, 4> bytes{};
  // Bytes are fed least significant first whatever the host order: 0x01020304 feeds 04 03 02 01.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  update(bytes);
}

void Sha256::update_u64(std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  update(bytes);
}

Sha256Digest Sha256::finish() {
  if (finished_) ipu_common::fatal("SHA-256 digest finished twice");
  Sha256Digest out{};
  unsigned int length = 0;
  // The length check confirms that OpenSSL filled exactly the digest array.
  if (EVP_DigestFinal_ex(context_, out.data(), &length) != 1 || length != out.size()) {
    ipu_common::fatal("SHA-256 digest could not be finished");
  }
  finished_ = true;
  return out;
}

// A one-shot helper: a fresh hasher is fed once and finished.
Sha256Digest Sha256::of(std::span<const std::uint8_t> bytes) {
  Sha256 hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string hex_digest(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (std::uint8_t byte : digest) {
    // The high nibble comes first, in lower case, so byte 0xa5 becomes "a5".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

}  // namespace ipu_common
