// ProfileGranularity: how finely a cycle profile samples each tile (the whole
// graph, semantic regions, schedule phases or lowered tile steps). The run
// program reads it once at start-up from IPU_PROFILE_AGGREGATE and
// IPU_PROFILE_GRANULARITY and hands it to the profiling packager, which
// prepares each tile's profile steps at that granularity.
#pragma once

#include <cstdint>
#include <string_view>

#include "ipu_common/environment.hpp"

namespace ipu_runtime {

using ipu_common::EnvironmentLookup;

class ProfileGranularity {
 public:
  enum class Value : std::uint8_t {
    Graph = 0,   // one step "graph" covering the whole graph
    Region = 1,  // one step per semantic region
    Phase = 2,   // one step per schedule phase (exchange phases give two)
    Step = 3,    // one step per lowered tile step (exchange steps give two)
  };
  static constexpr Value Graph = Value::Graph;
  static constexpr Value Region = Value::Region;
  static constexpr Value Phase = Value::Phase;
  static constexpr Value Step = Value::Step;

  constexpr ProfileGranularity(Value value = Value::Phase) : value_(value) {}  // NOLINT: implicit by design

  // IPU_PROFILE_AGGREGATE present (any value) gives Graph; otherwise the text
  // of IPU_PROFILE_GRANULARITY ("phase" when unset or not valid UTF-8) must be
  // exactly "graph", "region", "phase" or "step". Throws RuntimeError
  // "IPU_PROFILE_GRANULARITY must be graph, region, phase, or step; got \"..\"".
  static ProfileGranularity from_environment(
      const EnvironmentLookup& lookup = ipu_common::process_environment_variable);

  constexpr Value value() const noexcept { return value_; }
  // "graph", "region", "phase" or "step".
  std::string_view name() const noexcept;

  friend constexpr bool operator==(ProfileGranularity, ProfileGranularity) = default;
  friend constexpr bool operator==(ProfileGranularity g, Value v) { return g.value_ == v; }

 private:
  Value value_;
};

}  // namespace ipu_runtime
