// Stage 8 of a packaging attempt: the template objects of a tile, with the
// transition patches interned, and the host runtime area.
#include <algorithm>
#include <limits>
#include <unordered_map>

#include "absl/hash/hash.h"
#include "ipu_common/log.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/template_patch_stream.hpp"
#include "packaging_attempt_static_data.hpp"

namespace ipu_runtime {
namespace {

namespace sc = static_codegen;
using Kind = TemplateDataObject::Kind;

// Largest word count that a single template object may have; checked_words fails above it.
constexpr std::uint64_t kMaxObjectWords = 0x3fffffff;

// Record length in words, taken from the first record; a plan with no records has length 0.
std::size_t record_words(const sc::StaticTemplatePlan& plan) {
  return plan.records.empty() ? 0 : plan.records.front().size();
}

// Words of the first record segment, capped at the record length, so n - h in
// list_template_objects cannot wrap.
std::size_t split_of(const sc::StaticTemplatePlan& plan) {
  return std::min<std::size_t>(plan.first_segment_words, record_words(plan));
}

std::uint64_t checked_words(std::uint64_t words) {
  if (narrow<std::uint32_t>(words) > kMaxObjectWords) fail("static template record size overflow");
  return words;
}

// Storage words of one transition's patch stream, summed over the record segments; the segments
// come from template_record_segments with the same length and split.
std::uint64_t pair_words(const std::vector<sc::RecordSegment>& segments,
                         const sc::StaticTemplatePatchList& patches) {
  std::uint64_t words = 0;
  for (const sc::RecordSegment& segment : segments)
    words += sc::template_patch_storage_words_range(segment.start, segment.end, patches);
  return words;
}

// Interning key. The record length and split are part of it because equal patch lists under a
// different cut serialise differently. The list is held by pointer and must outlive the map that
// holds the key.
struct PatchKey {
  std::size_t words = 0;
  std::size_t split = 0;
  const sc::StaticTemplatePatchList* patches = nullptr;
};

// Hashes the length, the split, the patch count and each patch's word and change. The tags 0, 1
// and 2 keep narrow, wide and symbolic changes with equal numbers apart. Collisions are settled by
// same_patch within the bucket.
std::uint64_t hash_of(const PatchKey& key) {
  std::uint64_t hash = absl::HashOf(key.words, key.split, key.patches->size());
  for (const sc::StaticTemplatePatch& patch : *key.patches) {
    const sc::StaticTemplatePatchValue& value = patch.value;
    if (const auto* narrow_change = std::get_if<sc::StaticTemplatePatchValue::Narrow>(&value.change)) {
      hash = absl::HashOf(hash, patch.word, 0, narrow_change->delta);
    } else if (const auto* wide = std::get_if<sc::StaticTemplatePatchValue::Wide>(&value.change)) {
      hash = absl::HashOf(hash, patch.word, 1, wide->delta);
    } else {
      const auto& symbolic = std::get<sc::StaticTemplatePatchValue::Symbolic>(value.change);
      hash = absl::HashOf(hash, patch.word, 2, symbolic.from, symbolic.to);
    }
  }
  return hash;
}

bool same_patch(const PatchKey& a, const PatchKey& b) {
  return a.words == b.words && a.split == b.split && *a.patches == *b.patches;
}

// Picks the transition with the most patches over all plans, keeping the first on ties, and logs
// its stream size and delta statistics. Nothing past the choice is computed when INFO is off for
// the target.
void log_largest_patch(const std::vector<sc::StaticTemplatePlan>& plans) {
  const sc::StaticTemplatePlan* best_plan = nullptr;
  std::size_t best_transition = 0;
  for (const sc::StaticTemplatePlan& plan : plans) {
    for (std::size_t t = 0; t < plan.transition_patches.size(); ++t) {
      if (best_plan == nullptr ||
          plan.transition_patches[t].size() > best_plan->transition_patches[best_transition].size()) {
        best_plan = &plan;
        best_transition = t;
      }
    }
  }
  if (best_plan == nullptr || !ipu_common::log::enabled(ipu_common::log::Level::Info, "ipu_runtime")) return;
  const sc::StaticTemplatePatchList& patches = best_plan->transition_patches[best_transition];
  std::uint64_t narrow_deltas = 0;
  std::map<std::uint32_t, std::uint64_t> deltas;
  for (const sc::StaticTemplatePatch& patch : patches) {
    // Each patch for which is_narrow is false counts toward wide_values below, whatever its kind.
    if (patch.value.is_narrow()) ++narrow_deltas;
    if (const auto* n = std::get_if<sc::StaticTemplatePatchValue::Narrow>(&patch.value.change)) {
      // Narrow deltas are sign-extended from their low 16 bits before they are counted, so 0xffff
      // is tallied as 0xffffffff, the same key a wide delta of that value uses. Symbolic changes
      // are not tallied.
      ++deltas[static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(n->delta)))];
    } else if (const auto* w = std::get_if<sc::StaticTemplatePatchValue::Wide>(&patch.value.change)) {
      ++deltas[w->delta];
    }
  }
  const auto segments = sc::template_record_segments(record_words(*best_plan), split_of(*best_plan));
  std::vector<ipu_common::log::Field> fields{
      {"template", best_plan->name},
      {"instance", static_cast<std::uint64_t>(best_transition)},
      {"patch_words", pair_words(segments, patches)},
      {"changed_words", static_cast<std::uint64_t>(patches.size())},
      {"narrow_deltas", narrow_deltas},
      {"wide_values", static_cast<std::uint64_t>(patches.size() - narrow_deltas)},
      {"distinct_deltas", static_cast<std::uint64_t>(deltas.size())}};
  // Most frequent delta; max_element keeps the first maximum, which in the ordered map is the
  // smallest delta among equal counts.
  const auto common = std::max_element(deltas.begin(), deltas.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
  if (common != deltas.end())
    fields.emplace_back("common_delta", fmt::format("0x{:x} x{}", common->first, common->second));
  ipu_common::log::emit({ipu_common::log::Level::Info, "ipu_runtime",
                         "largest static template transition patch", std::move(fields), __FILE__, __LINE__});
}

}  // namespace

// For each plan, the four fixed objects come in the order FirstRecord, SecondRecord, PatchTable,
// SharedValues, followed by one PatchPair per new transition patch. The seen map spans all plans,
// so plans of equal length and split can share a pair. pair_of_transition[p][t] is an index into
// objects.
TileTemplateObjects list_template_objects(const std::vector<sc::StaticTemplatePlan>& plans) {
  TileTemplateObjects out;
  std::unordered_map<std::uint64_t, std::vector<std::pair<PatchKey, std::size_t>>> seen;
  for (std::size_t p = 0; p < plans.size(); ++p) {
    const sc::StaticTemplatePlan& plan = plans[p];
    const std::size_t n = record_words(plan);
    const std::size_t h = split_of(plan);
    const std::vector<sc::RecordSegment> segments = sc::template_record_segments(n, h);
    const std::size_t transitions = plan.transition_patches.size();
    // The patch table has one word per transition after the first: 3 transitions give 2 words, and
    // a plan with no record words or no transitions gives 0.
    const std::uint64_t table = (n == 0 || transitions == 0) ? 0 : transitions - 1;
    out.objects.push_back({Kind::FirstRecord, p, 0, checked_words(h)});
    out.objects.push_back({Kind::SecondRecord, p, 0, checked_words(n - h)});
    out.objects.push_back({Kind::PatchTable, p, 0, checked_words(table)});
    out.objects.push_back({Kind::SharedValues, p, 0, checked_words(plan.shared_values.size())});
    std::vector<std::size_t>& pairs = out.pair_of_transition.emplace_back();
    for (std::size_t t = 0; t < transitions; ++t) {
      ++out.transitions;
      const PatchKey key{n, h, &plan.transition_patches[t]};
      auto& bucket = seen[hash_of(key)];
      const auto same = std::find_if(bucket.begin(), bucket.end(),
                                     [&](const auto& entry) { return same_patch(entry.first, key); });
      // A repeated patch points at the existing pair and counts as interned; no object is added.
      if (same != bucket.end()) {
        pairs.push_back(same->second);
        ++out.interned;
        continue;
      }
      // The new pair's index is the size of objects just before it is pushed.
      pairs.push_back(out.objects.size());
      bucket.emplace_back(key, out.objects.size());
      out.objects.push_back(
          {Kind::PatchPair, p, t, checked_words(pair_words(segments, plan.transition_patches[t]))});
    }
  }
  return out;
}

void log_template_objects(const std::vector<sc::StaticTemplatePlan>& plans,
                          const TileTemplateObjects& listed) {
  log_largest_patch(plans);
  std::uint64_t unique = 0;
  std::uint64_t words = 0;
  for (const TemplateDataObject& object : listed.objects) {
    if (object.kind != Kind::PatchPair) continue;
    ++unique;
    words += object.words;
  }
  ipu_common::log::info("ipu_runtime", "compacted static template transition patches",
                        {{"transition_patches", static_cast<std::uint64_t>(listed.transitions)},
                         {"unique_transition_patches", unique},
                         {"interned_transition_patches", static_cast<std::uint64_t>(listed.interned)},
                         {"patch_bytes", 4 * words}});
}

// Example: a plan end of 0x1003 aligns to 0x1008, and the area then ends at 0x16e8. The limit
// 0xfffff91f is 0xffffffff minus 0x6e0, so the aligned start plus the area size stays within 32
// bits.
AddressRange host_runtime_area(std::uint32_t plan_end) {
  if (std::uint64_t{plan_end} + 7 > 0xfffff91fu) fail("static host runtime address overflow");
  const std::uint32_t start = (plan_end + 7) & ~std::uint32_t{7};
  return {start, start + kHostRuntimeAreaBytes};
}

}  // namespace ipu_runtime
