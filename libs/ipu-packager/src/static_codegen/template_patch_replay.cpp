// Decoding of template patch streams and the replay of a plan's transitions.
#include <algorithm>
#include <bit>

#include "ipu_common/checked.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/template_patch_stream.hpp"

namespace ipu_runtime::static_codegen {
namespace {

// Set bits among the first `count` bits of `words` (bit j in word j / 32).
std::size_t count_low_bits(std::span<const std::uint32_t> words, std::size_t count) {
  std::size_t set = 0;
  // Stops when the words run out or the first count bits are covered: with count 40, word 0 adds
  // all 32 bits and word 1 only its low 8.
  for (std::size_t w = 0; w < words.size() && count > 32 * w; ++w) {
    const std::size_t bits = std::min<std::size_t>(32, count - 32 * w);
    // A 32-bit value cannot be shifted by 32, so the full mask is written directly.
    const std::uint32_t mask = bits == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << bits) - 1;
    set += static_cast<std::size_t>(std::popcount(words[w] & mask));
  }
  return set;
}

// Calls visit(offset) for every set mask bit, in group and bit order.
template <typename Visit>
void for_each_change(std::span<const std::uint32_t> masks, std::size_t base, Visit&& visit) {
  for (std::size_t g = 0; g < masks.size(); ++g) {
    // bits &= bits - 1 clears the lowest set bit, and countr_zero gives its position, so offsets
    // come out from low to high.
    for (std::uint32_t bits = masks[g]; bits != 0; bits &= bits - 1) {
      visit(base + 32 * g + static_cast<std::size_t>(std::countr_zero(bits)));
    }
  }
}

// Resolves every record word to its 32-bit value, keeping slot order.
std::vector<std::uint32_t> resolve_record(const StaticTemplateRecord& record,
                                          const StaticTemplateResolver& resolve) {
  std::vector<std::uint32_t> out;
  out.reserve(record.size());
  for (const StaticTemplateRecordWord& word : record) out.push_back(resolve(word));
  return out;
}

}  // namespace

// Reads one patch stream, adds its deltas into segment and returns the stream words it used. The
// stream holds a header, one change mask per group and one type bit per change, set for narrow.
// Narrow deltas come two 16-bit halves per word, then one word per wide delta.
std::size_t apply_template_patch_stream(std::span<const std::uint32_t> stream,
                                        std::span<std::uint32_t> segment) {
  if (stream.empty()) fail("static template patch is empty");
  const std::uint32_t header = stream[0];
  // A zero header marks a segment without changes and uses only that word.
  if (header == 0) return 1;
  const std::size_t groups = header >> 16;
  // Example: header 0x00010020 means one group at base 32, and a mask of 0b101 then changes
  // offsets 32 and 34.
  const std::size_t base = header & 0xFFFF;
  if (groups == 0) fail("static template patch has an invalid span");
  if (stream.size() < 1 + groups) fail("static template patch truncates changed masks");
  const auto masks = stream.subspan(1, groups);
  std::size_t changes = 0;
  for (std::uint32_t mask : masks) changes += static_cast<std::size_t>(std::popcount(mask));

  const std::size_t type_start = 1 + groups;
  const std::size_t type_words = ipu_common::ceil_div(changes, 32);
  // The size is at least type_start here, so the subtraction cannot wrap.
  if (stream.size() - type_start < type_words) fail("static template patch truncates type masks");
  // Only the first changes bits count; unused high bits of the last type word are ignored.
  const std::size_t narrow = count_low_bits(stream.subspan(type_start, type_words), changes);
  const std::size_t narrow_start = type_start + type_words;
  const std::size_t narrow_words = ipu_common::ceil_div(narrow, 2);
  if (stream.size() - narrow_start < narrow_words) fail("static template patch truncates narrow values");
  const std::size_t wide_start = narrow_start + narrow_words;
  // Example: one group with 2 changes, 1 of them narrow, gives wide_start 1 + 1 + 1 + 1 = 4 and a
  // total of 5.
  const auto total = ipu_common::checked_add(wide_start, changes - narrow);
  if (!total) fail("static template patch wide size overflow");
  if (stream.size() < *total) fail("static template patch truncates wide values");

  // Every offset is checked before the first write, so a stream that fails leaves segment
  // unchanged.
  for_each_change(masks, base, [&](std::size_t offset) {
    if (offset >= segment.size()) fail("static template patch writes beyond its record segment");
  });
  std::size_t j = 0;
  std::size_t next_narrow = 0;
  std::size_t next_wide = wide_start;
  const auto types = stream.subspan(type_start, type_words);
  for_each_change(masks, base, [&](std::size_t offset) {
    std::uint32_t delta = 0;
    // Bit j of the type masks marks change j, in mask order, as narrow.
    if ((types[j / 32] >> (j % 32)) & 1) {
      const std::uint32_t word = stream[narrow_start + next_narrow / 2];
      // Even-numbered narrow deltas sit in a word's low half, odd ones in its high half.
      const auto half = static_cast<std::uint16_t>(next_narrow % 2 == 0 ? word : word >> 16);
      // Sign-extended, so a half of 0xFFFF adds 0xFFFFFFFF and thereby subtracts 1.
      delta = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(half)));
      ++next_narrow;
    } else {
      delta = stream[next_wide++];
    }
    // Unsigned addition wraps modulo 2^32, which lets a delta lower a word.
    segment[offset] += delta;
    ++j;
  });
  return *total;
}

// Replays the forward transitions from the resolved first record. Fails unless each segment's
// serialized stream is used in full and each step rebuilds the next record over their common
// length. The wrap-around transition is not replayed.
void validate_template_transitions(const StaticTemplatePlan& plan, const StaticTemplateResolver& resolve) {
  if (plan.records.empty()) return;
  std::vector<std::uint32_t> current = resolve_record(plan.records.front(), resolve);
  // A single record has no transitions to replay.
  if (plan.records.size() == 1) return;
  const std::vector<RecordSegment> segments =
      template_record_segments(current.size(), plan.first_segment_words);
  const StaticTemplatePatchList no_patches;
  for (std::size_t i = 1; i < plan.records.size(); ++i) {
    const StaticTemplatePatchList& patches =
        i < plan.transition_patches.size() ? plan.transition_patches[i] : no_patches;
    for (const RecordSegment& segment : segments) {
      const std::vector<std::uint32_t> stream =
          serialize_template_patch_range(segment.start, segment.end, patches, resolve);
      const std::span<std::uint32_t> words =
          std::span(current).subspan(segment.start, segment.end - segment.start);
      // The span views current, so patches update the running record in place for the next
      // transition.
      const std::size_t consumed = apply_template_patch_stream(stream, words);
      if (consumed < stream.size()) {
        fail("static template {} transition {} leaves {} trailing patch words", plan.name, i,
             stream.size() - consumed);
      }
    }
    const std::vector<std::uint32_t> expected = resolve_record(plan.records[i], resolve);
    // Words past the shorter of the two records are not compared.
    const std::size_t common = std::min(current.size(), expected.size());
    for (std::size_t s = 0; s < common; ++s) {
      if (current[s] != expected[s]) {
        fail("static template {} transition {} reconstructs slot {} as 0x{:x}, expected 0x{:x}", plan.name, i,
             s, current[s], expected[s]);
      }
    }
  }
}

// symbols is captured by reference, so the resolver may only be called while that table exists.
// Literal values pass through, symbols are looked up, and an unknown name fails.
StaticTemplateResolver symbol_table_resolver(const StaticSymbols& symbols) {
  return [&symbols](const StaticTemplateRecordWord& word) -> std::uint32_t {
    if (const std::uint32_t* value = word.as_value()) return *value;
    // A word without a literal value is taken to hold a symbol.
    const std::string& name = *word.as_symbol();
    const auto it = symbols.find(name);
    if (it == symbols.end()) fail("static template references missing {}", name);
    return it->second;
  };
}

}  // namespace ipu_runtime::static_codegen
