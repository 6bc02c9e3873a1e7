// The finiteness check of FP16 shards and the FP8 (f143) weight expansion.
#include <array>
#include <cmath>
#include <limits>

#include "kernel_support.hpp"

namespace emulated_card::kernel_support {
namespace {

constexpr std::uint32_t kWorkers = 6;

// value(c) of an f143 code (0x80, the NaN, excepted).
float f143_value(std::uint8_t code) {
  const int exponent = (code >> 3) & 15;
  const int mantissa = code & 7;
  const float magnitude = exponent == 0 ? std::ldexp(static_cast<float>(mantissa), -10)
                                        : std::ldexp(1.0f + mantissa / 8.0f, exponent - 8);
  return (code & 0x80) != 0 ? -magnitude : magnitude;
}

}  // namespace

// $2 six result words, $3 shard, $4 element count.
void check_finite_f16(const KernelCall& call) {
  const std::uint32_t n = call.operands[2];
  const std::vector<std::uint8_t> bytes = read_bytes(call, call.operands[1], 2 * std::uint64_t{n});
  const std::uint32_t chunk = (n + kWorkers - 1) / kWorkers;
  std::vector<std::uint8_t> result(4 * kWorkers, 0);
  for (std::uint32_t w = 0; w < kWorkers; ++w) {
    for (std::uint64_t i = std::uint64_t{w} * chunk;
         i < std::min<std::uint64_t>(n, std::uint64_t{w + 1} * chunk); ++i) {
      if ((bytes[2 * i + 1] & 0x7C) == 0x7C) {
        const auto word = static_cast<std::uint32_t>(i + 1);
        for (int k = 0; k < 4; ++k) result[4 * w + k] = static_cast<std::uint8_t>(word >> (8 * k));
        break;
      }
    }
  }
  write_bytes(call, call.operands[0], result);
}

// $2 FP16 block, $3 f143 block, $5 element count, $6 scale exponent (signed byte).
void expand_f8_f143_to_f16(const KernelCall& call) {
  const std::uint32_t n = call.operands[3];
  const int scale = static_cast<std::int8_t>(call.operands[4] & 0xFF);
  const std::vector<std::uint8_t> codes = read_bytes(call, call.operands[1], n);
  // Every code's scaled value once, then one lookup per value.
  std::array<float, 256> table;
  for (int c = 0; c < 256; ++c)
    table[c] = c == 0x80 ? std::numeric_limits<float>::quiet_NaN()
                         : std::ldexp(f143_value(static_cast<std::uint8_t>(c)), scale);
  std::vector<float> values(n);
  for (std::uint32_t i = 0; i < n; ++i) values[i] = table[codes[i]];
  write_f16(call, call.operands[0], values);
}

}  // namespace emulated_card::kernel_support
