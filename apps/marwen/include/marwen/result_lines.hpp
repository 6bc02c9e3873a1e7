// The machine-readable result lines a run prints on standard output (shared
// with the log lines) and the decoders of the device's diagnostic words they
// report: finite-check status words and the non-finite scan of the attention
// pooling head's diagnostic regions, with the sizes of those regions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"

namespace marwen {

// Where result lines go: one call per line, without its newline.
using LineSink = std::function<void(std::string_view line)>;

// Writes the line and a newline to standard output and flushes, so that
// result lines and log lines keep the order in which they were produced.
void print_result_line(std::string_view line);

// One decoded non-zero finite-check word.
struct FiniteCheckFailure {
  std::uint64_t shard = 0;
  std::uint64_t worker = 0;
  std::uint32_t first_element = 0;

  friend bool operator==(const FiniteCheckFailure&, const FiniteCheckFailure&) = default;
};

// Six little-endian status words per checked shard, one per worker: 0 when
// the worker saw only finite values, else 1 + the index of the first
// non-finite element. The failures in word order.
std::vector<FiniteCheckFailure> decode_finite_check_words(std::span<const std::uint8_t> region);

// "siglip_finite_check stage=.. status=finite invocation=.." or the
// nonfinite form naming the failure count and the first failure.
std::string finite_check_line(std::string_view stage, std::uint32_t invocation,
                              std::span<const FiniteCheckFailure> failures);

// One diagnostic region of the attention pooling head.
struct MapDiagnosticRegion {
  std::string name;
  std::uint32_t element_bytes = 2;  // 2: FP16, 4: FP32
  std::uint64_t bytes = 0;

  friend bool operator==(const MapDiagnosticRegion&, const MapDiagnosticRegion&) = default;
};

// The eleven regions in output order, sized from the head's attention plan
// and the run's batch, hidden size and padded intermediate columns.
std::vector<MapDiagnosticRegion> map_diagnostic_regions(
    const ipu_compiler::attention::FlashAttentionPlan& plan, std::uint64_t batch, std::uint64_t hidden,
    std::uint64_t padded_intermediate);

// The first non-finite element of a region (index and word): FP16 with all
// exponent bits set, FP32 with magnitude bits above 0x7f7fffff.
struct NonFiniteElement {
  std::uint64_t index = 0;
  std::uint32_t bits = 0;
};
std::optional<NonFiniteElement> first_nonfinite_element(std::span<const std::uint8_t> region,
                                                        std::uint32_t element_bytes);

// "siglip_map_nonfinite stage=.. element=.. bits=0x...." (4 hex digits for
// FP16, 8 for FP32).
std::string map_nonfinite_line(std::string_view stage, const NonFiniteElement& element,
                               std::uint32_t element_bytes);

}  // namespace marwen
