// The basic readers of the run configuration: optional numbers with a
// default, required texts, and the 16-bit narrowing every planner size goes
// through. A value that does not parse stops the run with a message naming
// the variable, its value and the parse failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ipu_common/numbers.hpp"
#include "marwen/environment.hpp"

namespace marwen {

// Unset or not UTF-8: `fallback`. Otherwise the whole text as an unsigned
// 32-bit decimal number (optional "+").
std::uint32_t env_u32(const Environment& env, std::string_view name, std::uint32_t fallback);

// Unset or not UTF-8: `fallback`. Otherwise the whole text as a 32-bit float.
float env_f32(const Environment& env, std::string_view name, float fallback);

// The variable's text; unset or not UTF-8 stops the run with "<name> must be set".
std::string required_env(const Environment& env, std::string_view name);

// The stop of a variable whose text did not parse:
// "IPU_SIGLIP_BATCH_SIZE has an invalid value \"-4\": invalid digit found in string".
[[noreturn]] void fail_unparsed(std::string_view name, std::string_view text, ipu_common::NumberError error);

// Narrows a size to 16 bits; a larger value stops the run with
// "<quantity> <value>: out of range integral type conversion attempted".
std::uint16_t to_u16(std::uint64_t value, std::string_view quantity);

}  // namespace marwen
