/*
 * Encodes the patches of one record segment as the word stream that apply_template_patch_stream
 * reads, and computes that stream's size in advance for layout. Patches inside the segment are
 * sorted by offset, and a run of 32-word groups covering them is chosen. Each patch then sets a
 * mask bit and a type bit, and adds a 16-bit narrow or 32-bit wide delta. Both entry points share
 * segment_patches, group_span and stream_words, so the size layout reserves matches the serialized
 * length.
 */
#include "ipu_runtime/static_codegen/template_patch_stream.hpp"

#include <algorithm>
#include <bit>

#include "ipu_common/checked.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::static_codegen {
namespace {

// Each mask word covers 32 consecutive record words.
constexpr std::size_t kGroupWords = 32;

// A patch of one segment with its offset from the segment start.
struct SegmentPatch {
  std::size_t offset = 0;
  const StaticTemplatePatchValue* value = nullptr;
};

// The span of change groups a stream covers.
struct GroupSpan {
  std::size_t base = 0;
  std::size_t groups = 0;
};

// The patches whose word lies in [start, end), in ascending offset order (the
// list's own order among equal words).
std::vector<SegmentPatch> segment_patches(std::size_t start, std::size_t end,
                                          std::span<const StaticTemplatePatch> patches) {
  std::vector<SegmentPatch> out;
  for (const StaticTemplatePatch& patch : patches) {
    // Offsets are relative to start, so a patch at word start + 5 gets offset 5.
    if (patch.word >= start && patch.word < end) out.push_back({patch.word - start, &patch.value});
  }
  // A stable sort keeps list order among patches to the same word.
  std::ranges::stable_sort(out, {}, &SegmentPatch::offset);
  return out;
}

// base: the first offset rounded down to 32; limit: the segment length or the
// last offset + 1 rounded up to 32, whichever is smaller.
GroupSpan group_span(std::size_t length, std::span<const SegmentPatch> patches) {
  // Needs a non-empty list; both callers return before calling it with none.
  const std::size_t lo = patches.front().offset;
  const std::size_t hi = patches.back().offset;
  const std::size_t base = lo / kGroupWords * kGroupWords;
  const std::size_t limit = std::min(length, (hi / kGroupWords + 1) * kGroupWords);
  // Example: length 100 with offsets 40 and 70 gives base 32, limit 96 and 2 groups. Length 50
  // with offset 45 gives base 32, limit 50 and 1 group.
  return {base, ipu_common::ceil_div(limit - base, kGroupWords)};
}

std::size_t narrow_count(std::span<const SegmentPatch> patches) {
  return static_cast<std::size_t>(
      std::ranges::count_if(patches, [](const SegmentPatch& p) { return p.value->is_narrow(); }));
}

// Header, masks, one type bit per patch, two narrow deltas per word and one word per wide delta: 2
// groups, 3 patches and 1 narrow give 1 + 2 + 1 + 1 + 2 = 7.
std::size_t stream_words(std::size_t groups, std::size_t patches, std::size_t narrow) {
  return 1 + groups + ipu_common::ceil_div(patches, 32) + ipu_common::ceil_div(narrow, 2) +
         (patches - narrow);
}

}  // namespace

std::uint64_t template_patch_storage_words_range(std::size_t start, std::size_t end,
                                                 std::span<const StaticTemplatePatch> patches) {
  const std::vector<SegmentPatch> in_segment = segment_patches(start, end, patches);
  // A segment without patches still takes one word for its zero header.
  if (in_segment.empty()) return 1;
  const GroupSpan span = group_span(end - start, in_segment);
  return stream_words(span.groups, in_segment.size(), narrow_count(in_segment));
}

std::vector<std::uint32_t> serialize_template_patch_range(std::size_t start, std::size_t end,
                                                          std::span<const StaticTemplatePatch> patches,
                                                          const StaticTemplateResolver& resolve) {
  const std::vector<SegmentPatch> in_segment = segment_patches(start, end, patches);
  if (in_segment.empty()) return {0};
  const GroupSpan span = group_span(end - start, in_segment);
  const std::size_t m = in_segment.size();

  std::vector<std::uint32_t> masks(span.groups, 0);
  std::vector<std::uint32_t> types(ipu_common::ceil_div(m, 32), 0);
  std::vector<std::uint32_t> narrow_words;
  std::vector<std::uint32_t> wide_words;
  std::size_t narrow = 0;
  for (std::size_t j = 0; j < m; ++j) {
    const SegmentPatch& patch = in_segment[j];
    // Relative to the first group, so with base 32 offset 34 sets bit 2 of mask 0.
    const std::size_t relative = patch.offset - span.base;
    masks[relative / kGroupWords] |= std::uint32_t{1} << (relative % kGroupWords);
    if (const auto* n = std::get_if<StaticTemplatePatchValue::Narrow>(&patch.value->change)) {
      types[j / 32] |= std::uint32_t{1} << (j % 32);
      // The first narrow delta of a pair opens a new word in its low half, and the second fills
      // the high half.
      if (narrow % 2 == 0) {
        narrow_words.push_back(n->delta);
      } else {
        narrow_words.back() |= std::uint32_t{n->delta} << 16;
      }
      ++narrow;
    } else {
      // Wide deltas are resolved here, so their values can depend on symbols.
      wide_words.push_back(patch.value->delta(resolve));
    }
  }

  // Word indices are u16, so base ≤ 0xFFE0 and groups ≤ 2048: the header
  // fields never overflow.
  std::vector<std::uint32_t> stream;
  stream.reserve(stream_words(span.groups, m, narrow));
  // Group count in the high 16 bits and base in the low 16, the order apply_template_patch_stream
  // decodes.
  stream.push_back(static_cast<std::uint32_t>((span.groups << 16) | span.base));
  stream.insert(stream.end(), masks.begin(), masks.end());
  stream.insert(stream.end(), types.begin(), types.end());
  stream.insert(stream.end(), narrow_words.begin(), narrow_words.end());
  stream.insert(stream.end(), wide_words.begin(), wide_words.end());
  return stream;
}

}  // namespace ipu_runtime::static_codegen
