// StaticTemplateRegion: a repeated region of the schedule as the control-code
// generator receives it (its name and the phase range of every instance).
// The run program makes one from each compiler RepeatedRegion and hands the
// list unchanged to the packager, whose per-tile template planning compiles
// each region into one shared code body.
#pragma once

#include <string>
#include <vector>

#include "ipu_compiler/lifetime/repeated_region.hpp"

namespace ipu_runtime {

struct StaticTemplateRegion {
  std::string name;  // named by every planning error
  // One half-open phase range [first, second) per instance, in schedule order.
  std::vector<ipu_compiler::PhaseRange> instances;

  // Keeps the region's name and instances and drops its phase-kind shape.
  // Cannot fail.
  static StaticTemplateRegion from(const ipu_compiler::RepeatedRegion& region);

  friend bool operator==(const StaticTemplateRegion&, const StaticTemplateRegion&) = default;
};

}  // namespace ipu_runtime
