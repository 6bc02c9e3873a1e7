// RepeatedPlacementProbe: what the GEMM row-block search keeps of the
// candidate it accepts: the resident placement template that every layer of
// the first precision replays, the schedules it was measured on, the per-tile
// memory measures, the attention plans of the probe and the representative
// repeated block. The refinement rewrites it; the encoder graph assembly takes
// its template for the first placement session.
#pragma once

#include <cstdint>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/memory/resident_placement_template.hpp"
#include "ipu_runtime/template_region/static_template_region.hpp"

namespace marwen {

struct RepeatedPlacementProbe {
  ipu_compiler::ResidentPlacementTemplate placement_template;
  // The support probe as it stood after its first layer instance.
  ipu_compiler::Schedule placement_schedule;
  // Per tile (1472 entries each).
  std::vector<std::uint64_t> headroom;
  std::vector<std::uint64_t> tail_permanent;
  std::vector<std::uint64_t> tail_transient;
  std::vector<std::uint64_t> instance_transient_maximum;
  // The patch embedding, up to two layer instances and, for the full model, the tail.
  ipu_compiler::Schedule probe_schedule;
  std::vector<ipu_compiler::attention::FlashAttentionPlan> attention_plans;
  // "representative_repeated_block".
  ipu_runtime::StaticTemplateRegion template_region;
};

}  // namespace marwen
