// Optional numbers, required texts and 16-bit narrowing of the run configuration.
#include "marwen/env_readers.hpp"

#include <limits>

#include "ipu_common/error.hpp"
#include "ipu_common/numbers.hpp"
#include "marwen/run_error.hpp"

namespace marwen {

// Shared failure for the numeric readers: it names the variable, quotes the raw text and appends
// the parser's reason.
void fail_unparsed(std::string_view name, std::string_view text, ipu_common::NumberError error) {
  fail_config("{} has an invalid value {}: {}", name, ipu_common::debug_quote(text),
              ipu_common::number_error_text(error));
}

std::uint32_t env_u32(const Environment& env, std::string_view name, std::uint32_t fallback) {
  auto text = env.text(name);
  // Environment::text also yields nothing for values that are not valid UTF-8, so such a value
  // falls back the same way an unset one does.
  if (!text) return fallback;
  auto parsed = ipu_common::parse_u32(*text);
  // A value that is set but does not parse is reported, not replaced by the fallback.
  if (!parsed.value) fail_unparsed(name, *text, parsed.error);
  return *parsed.value;
}

float env_f32(const Environment& env, std::string_view name, float fallback) {
  auto text = env.text(name);
  if (!text) return fallback;
  auto parsed = ipu_common::parse_f32(*text);
  if (!parsed.value) fail_unparsed(name, *text, parsed.error);
  return *parsed.value;
}

std::string required_env(const Environment& env, std::string_view name) {
  auto text = env.text(name);
  // A value that is set but is not valid UTF-8 counts as unset here too.
  if (!text) fail_config("{} must be set", name);
  return *text;
}

std::uint16_t to_u16(std::uint64_t value, std::string_view quantity) {
  // 65535 passes and 65536 fails. The failure is a check error, not a configuration error.
  if (value > std::numeric_limits<std::uint16_t>::max()) {
    fail_check("{} {}: out of range integral type conversion attempted", quantity, value);
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace marwen
