// Splitting a variable's text at every comma, keeping empty pieces and
// without trimming; the callers decide what an empty or padded piece means.
#pragma once

#include <string_view>
#include <vector>

namespace marwen {

inline std::vector<std::string_view> split_at_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  while (true) {
    const auto comma = text.find(',');
    pieces.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace marwen
