// Reading the host run options and their numbers from the environment.
#include "ipu_runtime/host_runner/host_run_options.hpp"

#include <fmt/format.h>

#include <random>

#include "ipu_common/numbers.hpp"
#include "ipu_common/utf8.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

// Reads digits of `radix` (10 or 16) after one optional "+"; the number, or
// the stop naming the variable, its value and why it does not read.
std::uint64_t parse_unsigned(std::string_view digits, int radix, std::string_view name,
                             std::string_view raw) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const auto parsed = ipu_common::parse_u64_digits(digits, radix);
  if (!parsed.value)
    fail("invalid {} value {:?}: {}", name, raw, ipu_common::number_error_text(parsed.error));
  return *parsed.value;
}

}  // namespace

std::optional<std::uint64_t> optional_environment_number(std::string_view name,
                                                         const EnvironmentLookup& lookup) {
  const auto value = lookup(name);
  if (!value) return std::nullopt;
  if (!ipu_common::is_utf8(*value)) fail("{} is not valid UTF-8", name);
  std::string_view text = *value;
  if (text.size() >= 2 && text.starts_with("0x")) return parse_unsigned(text.substr(2), 16, name, *value);
  return parse_unsigned(text, 10, name, *value);
}

HostRunOptions HostRunOptions::from_environment(const EnvironmentLookup& lookup) {
  const auto max_us = optional_environment_number(kJitterMaxVariable, lookup);
  if (!max_us) return {};
  auto seed = optional_environment_number(kJitterSeedVariable, lookup);
  if (!seed) {
    std::random_device randomness;
    std::seed_seq seeds{randomness(), randomness(), randomness(), randomness()};
    std::mt19937_64 generator(seeds);
    seed = generator();
  }
  return HostRunOptions{HostWriteJitterSetting{*seed, *max_us}};
}

}  // namespace ipu_runtime
