// The run program's list of its environment variables: name, default, the
// road that reads it and its meaning, one entry per name, in reading groups.
// docs/RUN_VARIABLES.md holds this list as a table (a test keeps the two
// equal, and the configuration readers' tests check that every name they
// read is listed).
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace marwen {

struct RunVariable {
  std::string_view name;
  std::string_view default_value;  // what an unset variable means
  std::string_view road;           // "full", "MAP" (the MAP-only road) or "both"
  std::string_view meaning;
};

std::span<const RunVariable> run_variables();

// The list as a Markdown table: a header row, then one row per variable.
std::string run_variables_table();

}  // namespace marwen
