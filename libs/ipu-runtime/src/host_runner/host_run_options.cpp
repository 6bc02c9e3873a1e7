// Reading the host run options and their numbers from the environment.
#include "ipu_runtime/host_runner/host_run_options.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <random>

#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

// Whether `text` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t low = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      extra = 1;
      low = 0x80;
      value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      low = 0x800;
      value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      low = 0x10000;
      value = lead & 0x07;
    } else
      return false;
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < low || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Reads digits of `radix` (10 or 16) after one optional "+"; the reason it
// does not read, or the number.
std::uint64_t parse_unsigned(std::string_view digits, unsigned radix, std::string_view name,
                             std::string_view raw) {
  const auto refuse = [&](std::string_view reason) { fail("invalid {} value {:?}: {}", name, raw, reason); };
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) refuse("cannot parse integer from empty string");
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : digits) {
    unsigned digit = radix;
    if (c >= '0' && c <= '9')
      digit = static_cast<unsigned>(c - '0');
    else if (radix == 16 && c >= 'a' && c <= 'f')
      digit = static_cast<unsigned>(c - 'a' + 10);
    else if (radix == 16 && c >= 'A' && c <= 'F')
      digit = static_cast<unsigned>(c - 'A' + 10);
    if (digit >= radix) refuse("invalid digit found in string");
    if (value > (UINT64_MAX - digit) / radix) overflow = true;
    value = value * radix + digit;
  }
  if (overflow) refuse("number too large to fit in target type");
  return value;
}

}  // namespace

std::optional<std::string> process_environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint64_t> optional_environment_number(std::string_view name,
                                                         const EnvironmentLookup& lookup) {
  const auto value = lookup(name);
  if (!value) return std::nullopt;
  if (!valid_utf8(*value)) fail("{} is not valid UTF-8", name);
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
