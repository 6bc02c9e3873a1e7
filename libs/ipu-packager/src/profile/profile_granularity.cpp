#include "ipu_runtime/profile/profile_granularity.hpp"

#include <cstdlib>

#include "ipu_common/error.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

// Length of the UTF-8 sequence led by `lead`, or 0 when it cannot lead one.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Well-formed UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = sequence_length(lead);
    if (length == 0 || text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      unsigned char low = 0x80;
      unsigned char high = 0xBF;
      if (k == 1 && lead == 0xE0) low = 0xA0;
      if (k == 1 && lead == 0xED) high = 0x9F;
      if (k == 1 && lead == 0xF0) low = 0x90;
      if (k == 1 && lead == 0xF4) high = 0x8F;
      if (c < low || c > high) return false;
    }
    i += length;
  }
  return true;
}

}  // namespace

EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

ProfileGranularity ProfileGranularity::from_environment(const EnvironmentLookup& lookup) {
  if (lookup("IPU_PROFILE_AGGREGATE").has_value()) return Graph;
  std::string text = "phase";
  if (auto value = lookup("IPU_PROFILE_GRANULARITY"); value && is_utf8(*value)) text = std::move(*value);
  if (text == "graph") return Graph;
  if (text == "region") return Region;
  if (text == "phase") return Phase;
  if (text == "step") return Step;
  fail("IPU_PROFILE_GRANULARITY must be graph, region, phase, or step; got {}",
       ipu_common::debug_quote(text));
}

std::string_view ProfileGranularity::name() const noexcept {
  switch (value_) {
    case Value::Graph:
      return "graph";
    case Value::Region:
      return "region";
    case Value::Phase:
      return "phase";
    case Value::Step:
      return "step";
  }
  return "phase";
}

}  // namespace ipu_runtime
