// The UTF-8 check of the whole tree: well-formed UTF-8 has no overlong forms,
// no surrogates and nothing past U+10FFFF. The package reader reports where a
// text field stops being UTF-8; the environment readers (the run program's
// `Environment`, the host run options, the profile granularity) only ask
// whether a value is UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ipu_common {

// Where bytes stop being UTF-8: the length of the valid prefix and the length
// of the first invalid sequence (its longest prefix that could start a valid
// character), or no length when the text ends inside a sequence.
struct Utf8Fault {
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
  friend bool operator==(const Utf8Fault&, const Utf8Fault&) = default;
};

// The first fault of `bytes`, or no value when they are well-formed UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) noexcept;

// Whether `bytes` are well-formed UTF-8.
inline bool is_utf8(std::string_view bytes) noexcept { return !find_utf8_fault(bytes).has_value(); }

}  // namespace ipu_common
