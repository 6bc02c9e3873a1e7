// What the encoder graph hands on besides the schedule: the static template
// regions and the placement dump of the pooling head's attention.
#include <fmt/format.h>

#include <ostream>

#include "ipu_common/log.hpp"
#include "marwen/encoder_graph.hpp"
#include "marwen/run_settings.hpp"
#include "marwen/variables.hpp"

namespace marwen {

// Only entries with two or more instances become template regions. first_layer tracks the layer
// range of each entry. For example, with instances 1 and 3, the second entry logs layers 1..3.
std::vector<ipu_runtime::StaticTemplateRegion> static_template_regions(
    const std::vector<RepeatedRegionEntry>& entries, const Environment& env) {
  std::vector<ipu_runtime::StaticTemplateRegion> regions;
  // Templates switched off give an empty list.
  if (!read_templates_enabled(env)) return regions;
  // Every encoder layer is one instance of one entry, in layer order.
  std::uint64_t first_layer = 0;
  for (const auto& entry : entries) {
    const std::uint64_t instances = entry.region.instances().size();
    if (instances >= 2) {
      regions.push_back(ipu_runtime::StaticTemplateRegion::from(entry.region));
      ipu_common::log::info("marwen", "SigLIP static template region",
                            {{"name", entry.region.name()},
                             {"layers", fmt::format("{}..{}", first_layer, first_layer + instances - 1)},
                             {"instances", instances}});
    }
    first_layer += instances;
  }
  return regions;
}

// Writes the task and key-value block addresses for one fixed batch and head, only when the dump
// variable is set. Each rows range ends one past its last row.
void dump_map_attention_placement(const ipu_compiler::attention::FlashAttentionPlan& plan,
                                  const Environment& env, std::ostream& out) {
  if (!env.is_set(vars::kDumpMapAttention)) return;
  constexpr std::uint16_t kBatch = 0;
  constexpr std::uint16_t kHead = 5;
  for (const auto& t : plan.tasks) {
    if (t.batch != kBatch || t.head != kHead) continue;
    out << fmt::format(
        "map_attention_task batch={} head={} rows={}..{} tile={} query=0x{:x} accumulator=0x{:x} "
        "scores=0x{:x} weights=0x{:x} output=0x{:x}\n",
        t.batch, t.head, t.query_row_start, t.query_row_start + t.query_rows, t.tile, t.query_address,
        t.accumulator_address, t.scores_address, t.weights_address, t.output_address);
  }
  for (const auto& kv : plan.key_value_blocks) {
    if (kv.batch != kBatch || kv.head != kHead) continue;
    out << fmt::format(
        "map_attention_kv batch={} head={} rows={}..{} tile={} key=0x{:x} value=0x{:x} bytes={}\n", kv.batch,
        kv.head, kv.key_row_start, kv.key_row_start + kv.key_rows, kv.tile, kv.key_address, kv.value_address,
        kv.bytes);
  }
  out.flush();
}

}  // namespace marwen
