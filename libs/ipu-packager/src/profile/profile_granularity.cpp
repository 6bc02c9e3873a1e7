/*
 * Parses the profile granularity from environment variables and maps each granularity value back
 * to its lowercase name.
 */
#include "ipu_runtime/profile/profile_granularity.hpp"

#include "ipu_common/error.hpp"
#include "ipu_common/utf8.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {

ProfileGranularity ProfileGranularity::from_environment(const EnvironmentLookup& lookup) {
  // Setting IPU_PROFILE_AGGREGATE to any value, even an empty one, forces graph granularity before
  // the granularity variable is read.
  if (lookup("IPU_PROFILE_AGGREGATE").has_value()) return Graph;
  std::string text = "phase";
  // An unset variable, or one that is not valid UTF-8, keeps the default "phase", so only valid
  // text can reach the error message.
  if (auto value = lookup("IPU_PROFILE_GRANULARITY"); value && ipu_common::is_utf8(*value))
    text = std::move(*value);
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
  // Reached only for a value_ outside the four enumerators, which then reads as phase.
  return "phase";
}

}  // namespace ipu_runtime
