// Result lines and the decoding of device diagnostic words.
#include "marwen/result_lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "marwen/run_error.hpp"

namespace marwen {
namespace {

// Assembles width bytes starting at index * width, little-endian: {0x34, 0x12} with width 2 gives
// 0x1234. The caller keeps index within the span.
std::uint32_t word_at(std::span<const std::uint8_t> bytes, std::size_t index, std::uint32_t width) {
  std::uint32_t word = 0;
  for (std::uint32_t b = 0; b < width; ++b) word |= std::uint32_t{bytes[index * width + b]} << (8 * b);
  return word;
}

// Rounds up to a multiple of 16: 72 becomes 80, and 80 stays 80.
std::uint64_t align16(std::uint64_t value) { return (value + 15) / 16 * 16; }

}  // namespace

void print_result_line(std::string_view line) {
  // Each line is flushed at once, so a reader of stdout sees it even if the run stops later.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::vector<FiniteCheckFailure> decode_finite_check_words(std::span<const std::uint8_t> region) {
  std::vector<FiniteCheckFailure> failures;
  // Trailing bytes that do not fill a 4-byte word are ignored.
  const std::size_t words = region.size() / 4;
  for (std::size_t j = 0; j < words; ++j) {
    const auto word = word_at(region, j, 4);
    // A nonzero word marks a failure: the shard is j / 6, the worker is j % 6 and the element is
    // word - 1. Word 13 holding 5 gives shard 2, worker 1, element 4.
    if (word != 0) failures.push_back({j / 6, j % 6, word - 1});
  }
  return failures;
}

std::string finite_check_line(std::string_view stage, std::uint32_t invocation,
                              std::span<const FiniteCheckFailure> failures) {
  // Only the first failure's position is printed; affected_workers is the full count.
  if (failures.empty())
    return fmt::format("siglip_finite_check stage={} status=finite invocation={}", stage, invocation);
  const auto& first = failures.front();
  return fmt::format(
      "siglip_finite_check stage={} status=nonfinite invocation={} affected_workers={} first_shard={} "
      "first_worker={} first_element={}",
      stage, invocation, failures.size(), first.shard, first.worker, first.first_element);
}

std::vector<MapDiagnosticRegion> map_diagnostic_regions(
    const ipu_compiler::attention::FlashAttentionPlan& plan, std::uint64_t batch, std::uint64_t hidden,
    std::uint64_t padded_intermediate) {
  const std::uint64_t d = plan.head_dimension;
  // The head width and key block rows are padded to 16; the query, scores and weights sizes below
  // use the padded widths.
  const std::uint64_t padded_d = align16(d);
  const std::uint64_t padded_key = align16(plan.key_block_rows);
  std::uint64_t query_rows = 0;
  for (const auto& task : plan.tasks) query_rows += task.query_rows;
  std::uint64_t key_value = 0;
  for (const auto& block : plan.key_value_blocks) key_value += block.bytes;
  const std::uint64_t pooled = 12 * batch;
  // Each entry gives a region name, its element width in bytes and its total bytes.
  return {
      {"map_attention_query", 2, query_rows * padded_d * 2},
      {"map_attention_key", 2, key_value},
      {"map_attention_value", 2, key_value},
      {"map_attention_accumulator", 4, query_rows * (4 * d + 8)},
      {"map_attention_scores", 2, query_rows * 2 * std::max(padded_d, padded_key)},
      {"map_attention_weights", 2, query_rows * 2 * padded_key},
      {"map_attention_task_output", 2, query_rows * 2 * d},
      {"map_attention_hidden", 2, pooled * hidden * 2},
      {"map_attention_residual", 2, pooled * hidden * 2},
      {"map_norm", 2, pooled * hidden * 2},
      {"map_mlp_gelu", 2, pooled * padded_intermediate * 2},
  };
}

std::optional<NonFiniteElement> first_nonfinite_element(std::span<const std::uint8_t> region,
                                                        std::uint32_t element_bytes) {
  // Trailing bytes short of one element are ignored.
  const std::size_t count = region.size() / element_bytes;
  for (std::size_t i = 0; i < count; ++i) {
    const auto word = word_at(region, i, element_bytes);
    // Two-byte elements are tested as IEEE half, where an all-ones exponent means infinity or NaN.
    // Other widths are tested as IEEE float, where a magnitude above the largest finite value
    // means the same.
    const bool nonfinite = element_bytes == 2 ? (word & 0x7c00) == 0x7c00 : (word & 0x7fffffff) > 0x7f7fffff;
    if (nonfinite) return NonFiniteElement{i, word};
  }
  return std::nullopt;
}

std::string map_nonfinite_line(std::string_view stage, const NonFiniteElement& element,
                               std::uint32_t element_bytes) {
  // The hex width follows the element width: 4 digits for half, 8 for float.
  if (element_bytes == 2)
    return fmt::format("siglip_map_nonfinite stage={} element={} bits=0x{:04x}", stage, element.index,
                       element.bits);
  return fmt::format("siglip_map_nonfinite stage={} element={} bits=0x{:08x}", stage, element.index,
                     element.bits);
}

}  // namespace marwen
