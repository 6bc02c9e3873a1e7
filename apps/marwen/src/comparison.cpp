// Invocation splitting, A16/C16 reorderings, attention head merge and the
// FP16 error measures.
#include "marwen/comparison.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "ipu_common/half.hpp"
#include "ipu_common/log.hpp"
#include "marwen/run_error.hpp"

namespace marwen {

namespace {

// The width in elements of one panel in A16 and C16 order.
constexpr std::size_t kPanel = 16;

void check_equal(std::uint64_t left, std::uint64_t right, std::string_view what) {
  if (left != right) fail_check("assertion failed: {} ({} != {})", what, left, right);
}

// Calls visit(matrix_index) for every element of the shards in A16 order.
template <typename Visit>
void walk_a16(std::uint64_t columns, std::span<const ipu_compiler::rowwise::RowShardPlacement> shards,
              Visit visit) {
  // Skips shards narrower than a panel or with no rows. Columns past a shard's last whole panel
  // are never visited; a 40-column shard gives two panels and leaves out 8 columns. The visit
  // order is panel, then row, then the 16 elements.
  for (const auto& shard : shards) {
    if (shard.columns < kPanel || shard.rows == 0) continue;
    for (std::size_t panel = 0; panel < shard.columns / kPanel; ++panel) {
      for (std::size_t r = 0; r < shard.rows; ++r) {
        // Panels start at matrix column 0. With columns 64, row_start 2, panel 1 and r 0, this
        // gives 2*64+16 = 144, so indices 144 to 159 are visited.
        const std::uint64_t row_base = (shard.row_start + r) * columns + panel * kPanel;
        for (std::size_t k = 0; k < kPanel; ++k) visit(row_base + k);
      }
    }
  }
}

// The same value as a double whose shortest decimal form is the float's.
double shortest_double(float value) {
  // fmt prints the float's shortest round-trip digits, and parsing them as a double turns 0.1f
  // into 0.1 rather than 0.10000000149. If parsing fails, out keeps the widened float.
  const auto text = fmt::format("{}", value);
  double out = value;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

[[noreturn]] void fail_non_finite(std::size_t index, std::uint16_t bits, float expected) {
  fail_check("non-finite FP16 result at element {}: bits=0x{:04x}, expected={}", index, bits, expected);
}

// A reference that is not finite would make every measure pass (a NaN error
// never exceeds a limit); it stops the run instead.
void check_reference_value(std::size_t index, float expected) {
  if (!std::isfinite(expected)) fail_check("non-finite reference value at element {}: {}", index, expected);
}

void check_device_length(ByteView device, std::size_t expected) {
  // Each FP16 value takes two bytes, and device bytes past the expected values are allowed. For
  // example, 7 bytes hold 3 values.
  if (device.size() / 2 < expected) {
    fail_check("assertion failed: device.len() >= expected.len() * 2 ({} bytes for {} values)", device.size(),
               expected);
  }
}

}  // namespace

std::vector<ByteView> split_invocation_outputs(ByteView output, std::uint32_t invocations) {
  if (invocations == 0) fail_check("assertion failed: the invocation count must be at least 1");
  // For example, 12 bytes for 3 invocations gives 4 bytes each, while 13 bytes fails the check
  // below.
  const std::size_t per = output.size() / invocations;
  if (output.size() != per * invocations) {
    fail_check("runtime returned a partial invocation output ({} bytes for {} invocations)", output.size(),
               invocations);
  }
  // Only an empty output reaches this check, since any nonzero size below the count already fails
  // the check above.
  if (per == 0)
    fail_check("runtime returned an empty invocation output ({} bytes for {} invocations)", output.size(),
               invocations);
  std::vector<ByteView> parts;
  parts.reserve(invocations);
  for (std::uint32_t k = 0; k < invocations; ++k) parts.push_back(output.subspan(k * per, per));
  return parts;
}

// Reorders a row-major reference into the device's A16 order for a one-to-one comparison. Elements
// the shards skip are left out, so the result can be shorter than values.
std::vector<float> serialize_a16_row_shards(
    std::span<const float> values, std::uint64_t rows, std::uint64_t columns,
    std::span<const ipu_compiler::rowwise::RowShardPlacement> shards) {
  check_equal(values.size(), rows * columns, "reference values == rows * columns");
  std::vector<float> out;
  out.reserve(values.size());
  walk_a16(columns, shards, [&](std::uint64_t index) {
    if (index >= values.size())
      fail_check("row shard element {} lies outside {} reference values", index, values.size());
    out.push_back(values[index]);
  });
  return out;
}

// Scatters A16-ordered FP16 bytes back to row-major positions. Positions no shard visits stay
// zero.
std::vector<std::uint8_t> deserialize_a16_row_shards(
    ByteView device, std::uint64_t rows, std::uint64_t columns,
    std::span<const ipu_compiler::rowwise::RowShardPlacement> shards) {
  check_equal(device.size(), rows * columns * 2, "device bytes == rows * columns * 2");
  std::vector<std::uint8_t> out(device.size(), 0);
  std::size_t consumed = 0;
  walk_a16(columns, shards, [&](std::uint64_t index) {
    if (consumed + 2 > device.size() || 2 * index + 2 > out.size()) {
      fail_check("row shard element {} lies outside the {}-byte device output", index, device.size());
    }
    out[2 * index] = device[consumed];
    out[2 * index + 1] = device[consumed + 1];
    consumed += 2;
  });
  // The shards must visit exactly rows*columns elements, or this check stops the run.
  check_equal(consumed, device.size(), "consumed device bytes == device bytes");
  return out;
}

// Returns the largest absolute error. Any non-finite device value or reference value stops the
// run. An empty expected gives 0 and logs infinite minimum and maximum.
float verify_linear_f16(ByteView device, std::span<const float> expected) {
  check_device_length(device, expected.size());
  float max_error = 0.0F;
  std::size_t worst_index = 0;
  float worst_observed = 0.0F;
  float worst_expected = 0.0F;
  float observed_min = std::numeric_limits<float>::infinity();
  float observed_max = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Value i is read from bytes 2i and 2i+1.
    const std::uint16_t bits = ipu_common::f16_word_at(device.data(), i);
    if (!ipu_common::f16_bits_are_finite(bits)) fail_non_finite(i, bits, expected[i]);
    check_reference_value(i, expected[i]);
    const float value = ipu_common::f16_bits_to_f32(bits);
    const float error = std::fabs(value - expected[i]);
    // A strict comparison, so a tie keeps the earliest index as the worst.
    if (error > max_error) {
      max_error = error;
      worst_index = i;
      worst_observed = value;
      worst_expected = expected[i];
    }
    observed_min = std::fmin(observed_min, value);
    observed_max = std::fmax(observed_max, value);
  }
  ipu_common::log::info("marwen", "FP16 comparison diagnostics",
                        {{"worst_index", worst_index},
                         {"worst_observed", shortest_double(worst_observed)},
                         {"worst_expected", shortest_double(worst_expected)},
                         {"observed_min", shortest_double(observed_min)},
                         {"observed_max", shortest_double(observed_max)}});
  return max_error;
}

// Sums are taken in double.
double cosine_similarity_f16(ByteView device, std::span<const float> expected) {
  check_device_length(device, expected.size());
  double dot = 0.0;
  double actual_norm = 0.0;
  double expected_norm = 0.0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const std::uint16_t bits = ipu_common::f16_word_at(device.data(), i);
    if (!ipu_common::f16_bits_are_finite(bits)) fail_non_finite(i, bits, expected[i]);
    check_reference_value(i, expected[i]);
    const double a = ipu_common::f16_bits_to_f32(bits);
    const double e = expected[i];
    dot += a * e;
    actual_norm += a * a;
    expected_norm += e * e;
  }
  // A zero norm makes the cosine undefined. An empty expected has both norms 0 and stops here.
  if (!(actual_norm > 0.0 && expected_norm > 0.0)) {
    fail_check("assertion failed: actual_norm > 0 && expected_norm > 0 (actual {}, expected {})", actual_norm,
               expected_norm);
  }
  return dot / std::sqrt(expected_norm * actual_norm);
}

// Turns [batch][heads][sequence][head_dimension] into [batch][sequence][hidden].
std::vector<float> merge_attention_heads(std::span<const float> values, std::size_t batch, std::size_t heads,
                                         std::size_t sequence, std::size_t hidden) {
  if (heads == 0) fail_check("assertion failed: the attention head count must not be 0");
  // Integer division; when hidden is not a multiple of heads, the last hidden%heads columns of
  // each row stay 0.
  const std::size_t head_dimension = hidden / heads;
  std::vector<float> out(batch * sequence * hidden, 0.0F);
  for (std::size_t b = 0; b < batch; ++b) {
    for (std::size_t t = 0; t < sequence; ++t) {
      for (std::size_t h = 0; h < heads; ++h) {
        const std::size_t to = (b * sequence + t) * hidden + h * head_dimension;
        // With heads 2, sequence 3, hidden 8, head_dimension is 4; b=0, t=1, h=1 copies from 16 to
        // 12.
        const std::size_t from = ((b * heads + h) * sequence + t) * head_dimension;
        if (from + head_dimension > values.size() || to + head_dimension > out.size()) {
          fail_check("attention head {} of image {} lies outside the {} reference values", h, b,
                     values.size());
        }
        std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(from), head_dimension,
                    out.begin() + static_cast<std::ptrdiff_t>(to));
      }
    }
  }
  return out;
}

// Pads each row to padded_columns with zeros, then lists every block's elements in C16 order.
std::vector<float> serialize_c16_blocks(std::span<const float> values, std::uint64_t rows,
                                        std::uint64_t columns, std::uint64_t padded_columns,
                                        std::span<const ipu_compiler::BlockPlacement> blocks) {
  check_equal(values.size(), rows * columns, "reference values == rows * columns");
  if (padded_columns < columns) {
    fail_check("assertion failed: padded_columns >= columns ({} < {})", padded_columns, columns);
  }
  std::vector<float> padded(rows * padded_columns, 0.0F);
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(r * columns), columns,
                padded.begin() + static_cast<std::ptrdiff_t>(r * padded_columns));
  }
  std::vector<float> out;
  for (const auto& block : blocks) {
    // Elements in one 16-column strip of the block. Within a strip the order is row-major, 16 per
    // row, and strips go left to right. With block rows 2: i=17 gives block row 1, column 1, and
    // i=33 gives block row 0, column 17.
    const std::size_t strip = kPanel * block.rows;
    const std::size_t count = std::size_t{block.rows} * block.columns;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t block_row = (i % strip) / kPanel;
      const std::size_t block_column = (i / strip) * kPanel + i % kPanel;
      const std::uint64_t row = block.row_start + block_row;
      const std::uint64_t column = block.column_start + block_column;
      if (row >= rows || column >= padded_columns) {
        fail_check("block element ({}, {}) lies outside the {} x {} padded reference", row, column, rows,
                   padded_columns);
      }
      out.push_back(padded[row * padded_columns + column]);
    }
  }
  return out;
}

// fmax returns the other argument when one is NaN, so a NaN error never raises the fold.
float fold_max_error(float folded, float error) noexcept { return std::fmax(folded, error); }

double fold_min_cosine(double folded, double cosine) noexcept { return std::fmin(folded, cosine); }

}  // namespace marwen
