// Native FP8 (f143): the activation quantisers (whole block and reblocking
// form, FP16 A16 to f143 A32) and the native FP8 GEMM, with the stochastic
// rounding of KERNELS.md drawn from the tile's per-worker generators.
#include <cmath>
#include <limits>

#include "emulated_card/execution_error.hpp"
#include "kernel_support.hpp"

namespace emulated_card::kernel_support {
namespace {

constexpr std::uint32_t kWorkers = 6;

// Index of (row, column) in an A32 block of `rows` rows: 32-column panels of
// one byte per value, row i of a panel the 32 bytes at i x 32.
constexpr std::uint64_t a32_index(std::uint64_t row, std::uint64_t column, std::uint64_t rows) {
  return (column / 32) * 32 * rows + row * 32 + column % 32;
}

}  // namespace

std::vector<float> draw_fractions(const KernelCall& call, std::uint64_t n) {
  std::vector<float> fractions(n);
  const std::uint64_t chunk = (n + kWorkers - 1) / kWorkers;
  for (std::uint32_t w = 0; w < kWorkers && w * chunk < n; ++w) {
    std::uint64_t& s = call.state.generators[w];
    if (s == 0) s = std::uint64_t{call.state.prng_seed_base} + w;
    if (s == 0) s = 1;  // a generator is never seeded with zero
    for (std::uint64_t i = w * chunk; i < std::min(n, (w + 1) * chunk); ++i) {
      s ^= s >> 12;
      s ^= s << 25;
      s ^= s >> 27;
      const std::uint64_t out = s * 0x2545F4914F6CDD1Dull;
      fractions[i] = static_cast<float>(out >> 51) / 8192.0f;
    }
  }
  return fractions;
}

namespace {

// |x| rounded onto the grid of spacing `step` (a power of two): to nearest
// even, or down after adding `fraction` of a step.
float round_on_grid(float magnitude, float step, bool stochastic, float fraction) {
  const float units = magnitude / step;
  return (stochastic ? std::floor(units + fraction) : std::nearbyint(units)) * step;
}

}  // namespace

std::uint8_t quantize_f143(float x, bool stochastic, float fraction) {
  if (std::isnan(x)) return 0x80;
  const float magnitude = std::fabs(x);
  if (magnitude < 0x1p-11f) return 0x00;  // below half the smallest subnormal
  float rounded = 240.0f;
  if (magnitude < 240.0f) {
    const int e = std::ilogb(magnitude);
    const float step = e < -7 ? 0x1p-10f : std::ldexp(1.0f, e - 3);
    rounded = std::min(240.0f, round_on_grid(magnitude, step, stochastic, fraction));
  }
  if (rounded == 0.0f) return 0x00;
  std::uint8_t code = 0;
  const int e = std::ilogb(rounded);
  if (e < -7) {
    code = static_cast<std::uint8_t>(rounded * 1024.0f);
  } else {
    const auto mantissa = static_cast<std::uint8_t>((std::ldexp(rounded, -e) - 1.0f) * 8.0f);
    code = static_cast<std::uint8_t>(((e + 8) << 3) | mantissa);
  }
  return x < 0 ? static_cast<std::uint8_t>(code | 0x80) : code;
}

float round_f16_stochastic(float x, float fraction) {
  if (!std::isfinite(x)) return x;
  const float magnitude = std::fabs(x);
  const int e = magnitude == 0.0f ? -24 : std::ilogb(magnitude);
  const float step = e < -14 ? 0x1p-24f : std::ldexp(1.0f, e - 10);
  float rounded = std::floor(magnitude / step + fraction) * step;
  if (rounded > 65504.0f) rounded = std::numeric_limits<float>::infinity();
  return x < 0 ? -rounded : rounded;
}

// $2 f143 A32 block, $3 FP16 A16 shard, $5 rows, $6 columns, $7 scale s (signed byte).
void quantize_a16_to_a32_f143(const KernelCall& call) {
  const std::uint32_t rows = call.operands[3], columns = call.operands[4];
  const int scale = static_cast<std::int8_t>(call.operands[5] & 0xFF);
  if (columns % 32 != 0)
    execution_fault("kernel {} on tile {}: {} columns are not a multiple of 32", call.name, call.tile, columns);
  const std::vector<float> x = read_f16(call, call.operands[1], std::uint64_t{rows} * columns);
  const std::vector<float> fractions = draw_fractions(call, x.size());
  std::vector<std::uint8_t> codes(x.size());
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < columns; ++c) {
      const std::uint64_t out = a32_index(r, c, rows);
      codes[out] = quantize_f143(std::ldexp(x[a16_index(r, c, rows)], -scale), call.state.stochastic_rounding,
                                 fractions[out]);
    }
  }
  write_bytes(call, call.operands[0], codes);
}

// $2 f143 A32 block, $3 FP16 A16 source (its first copied row), $5 (source
// rows, block rows), $6 (0, destination row), $7 copy rows | scale << 10 |
// 32-column panels << 16.
void quantize_reblock_a16_to_a32_f143(const KernelCall& call) {
  const std::uint32_t source_rows = call.operands[3] & 0x3FF, rows = (call.operands[3] >> 10) & 0x3FF;
  const std::uint32_t destination = (call.operands[4] >> 10) & 0x3FF;
  const std::uint32_t copy_rows = call.operands[5] & 0x3FF, panels = call.operands[5] >> 16;
  const int scale = static_cast<std::int8_t>(static_cast<std::uint8_t>(((call.operands[5] >> 10) & 0x3F) << 2)) >> 2;
  if (destination + copy_rows > rows || copy_rows > source_rows)
    execution_fault("kernel {} on tile {} copies rows beyond its blocks", call.name, call.tile);
  const std::uint64_t source_values = (2 * std::uint64_t{panels} - 1) * 16 * source_rows + 16 * copy_rows;
  const std::vector<float> x = panels == 0 ? std::vector<float>{} : read_f16(call, call.operands[1], source_values);
  const std::uint64_t n = std::uint64_t{copy_rows} * panels * 32;
  const std::vector<float> fractions = draw_fractions(call, n);
  for (std::uint32_t p = 0; p < panels; ++p) {
    std::vector<std::uint8_t> codes(std::uint64_t{copy_rows} * 32);
    for (std::uint32_t i = 0; i < copy_rows; ++i)
      for (std::uint32_t c = 0; c < 32; ++c) {
        const float v = x[a16_index(i, 32 * p + c, source_rows)];
        const std::uint64_t k = std::uint64_t{i} * 32 + c;
        codes[k] = quantize_f143(std::ldexp(v, -scale), call.state.stochastic_rounding,
                                 fractions[std::uint64_t{p} * copy_rows * 32 + k]);
      }
    write_bytes(call, call.operands[0] + static_cast<std::uint32_t>((std::uint64_t{p} * rows + destination) * 32),
                codes);
  }
}

}  // namespace emulated_card::kernel_support
