/*
 * Checks the SHA-256 digest of "abc" against the standard vector, and that update_u32 and
 * update_u64 feed their integers as little-endian bytes.
 */
#include "ipu_common/sha256.hpp"

#include <gtest/gtest.h>

#include <array>

namespace ipu_common {
namespace {

TEST(Sha256, StandardVectorAndLittleEndianIntegers) {
  const std::array<std::uint8_t, 3> abc{'a', 'b', 'c'};
  EXPECT_EQ(hex_digest(Sha256::of(abc)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Sha256 integers;
  // Little-endian order makes 0x04030201 hash as bytes 1, 2, 3, 4 and the 64-bit value as bytes 5
  // to 12, so the digest must equal that of the twelve bytes hashed at once.
  integers.update_u32(0x04030201);
  integers.update_u64(0x0c0b0a0908070605);
  const std::array<std::uint8_t, 12> bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(integers.finish(), Sha256::of(bytes));
}

}  // namespace
}  // namespace ipu_common
