/*
 * Places a template's tables after a running address and builds the patch lists between successive
 * records. All records share one region, so every record gets the same first and second segment
 * addresses. After the records come one 4-byte-aligned patch stream per transition and record
 * segment, then a patch table with a 4-byte entry per transition after the first. Stream sizes
 * come from plan.transition_patches, so template_transitions must have filled it first. Any end
 * past 0xFFFFFFFF fails with the matching RuntimeError.
 */
#include "template_layout.hpp"

#include <algorithm>

#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/template_patch_stream.hpp"

namespace ipu_runtime::static_codegen {
namespace {

// Highest byte address a table may reach; ends are compared against it in 64 bits.
constexpr std::uint64_t kAddressLimit = 0xFFFFFFFF;
// Cap on one stream's word count, which keeps its byte size (4 × words) below 2^32.
constexpr std::uint64_t kMaxPatchStreamWords = 0x3FFFFFFF;

// Compares words only up to the shorter record's length. Each differing position gets a patch at
// that index, and narrow fails for an index beyond 0xFFFF.
StaticTemplatePatchList patches_between(const StaticTemplateRecord& from, const StaticTemplateRecord& to) {
  StaticTemplatePatchList patches;
  const std::size_t words = std::min(from.size(), to.size());
  for (std::size_t m = 0; m < words; ++m) {
    if (from[m] == to[m]) continue;
    patches.push_back({narrow<std::uint16_t>(m), template_patch_between(from[m], to[m])});
  }
  return patches;
}

// `address` rounded up to a multiple of 4, or RuntimeError `overflow`.
std::uint64_t aligned(std::uint64_t address, std::string_view overflow) {
  // Adds 3 and clears the two low bits: 0x1001 becomes 0x1004, and 0x1004 stays 0x1004.
  const std::uint64_t rounded = (address + 3) & ~std::uint64_t{3};
  if (rounded > kAddressLimit) fail("{}", overflow);
  return rounded;
}

std::uint64_t checked_end(std::uint64_t start, std::uint64_t bytes, std::string_view overflow) {
  // An end exactly at kAddressLimit is accepted; one byte more fails.
  if (start + bytes > kAddressLimit) fail("{}", overflow);
  return start + bytes;
}

}  // namespace

std::vector<StaticTemplatePatchList> template_transitions(const std::vector<StaticTemplateRecord>& records,
                                                          bool repeats) {
  // Transition 0 starts empty, so transition i lines up with record i.
  std::vector<StaticTemplatePatchList> transitions(1);
  for (std::size_t i = 1; i < records.size(); ++i)
    transitions.push_back(patches_between(records[i - 1], records[i]));
  // The wrap-around list, from the last record back to the first, is added only for repeating
  // templates. This gives records.size() + 1 lists in all.
  if (repeats && !records.empty()) transitions.push_back(patches_between(records.back(), records.front()));
  return transitions;
}

std::uint32_t lay_out_template_tables(StaticTemplatePlan& plan, std::uint32_t running) {
  // n is the first record's word count, and layout sizes every record by it.
  const std::size_t n = plan.records.empty() ? 0 : plan.records.front().size();
  const std::size_t h = first_segment_words_for(n);
  plan.first_segment_words = narrow<std::uint16_t>(h);
  constexpr std::string_view kRecordOverflow = "static template record address overflow";
  // Example: running 0x1001 with n = 10 and h = 4 puts the record at 0x1004, the second segment at
  // 0x1014 and cur at 0x102C.
  const std::uint64_t record = aligned(running, kRecordOverflow);
  const std::uint64_t second = checked_end(record, 4 * std::uint64_t{h}, kRecordOverflow);
  // The result is discarded; the call only fails with the integer-conversion error when the second
  // segment's word count does not fit 32 bits.
  narrow<std::uint32_t>(n - h);
  std::uint64_t cur = checked_end(record, 4 * std::uint64_t{n}, kRecordOverflow);
  // Records overlay one another, so each gets identical segment addresses.
  plan.first_segment_addresses.assign(plan.records.size(), static_cast<std::uint32_t>(record));
  plan.second_segment_addresses.assign(plan.records.size(), static_cast<std::uint32_t>(second));

  constexpr std::string_view kPatchOverflow = "static template patch address overflow";
  const std::vector<RecordSegment> segments = template_record_segments(n, h);
  plan.patch_stream_addresses.clear();
  plan.patch_stream_addresses.reserve(plan.transition_patches.size());
  for (const StaticTemplatePatchList& patches : plan.transition_patches) {
    std::vector<std::uint32_t>& addresses = plan.patch_stream_addresses.emplace_back();
    // One stream per record segment, so a transition over a two-segment record gets two addresses,
    // in segment order.
    for (const RecordSegment& segment : segments) {
      const std::uint64_t address = aligned(cur, kPatchOverflow);
      addresses.push_back(static_cast<std::uint32_t>(address));
      const auto words =
          narrow<std::uint32_t>(template_patch_storage_words_range(segment.start, segment.end, patches));
      if (words > kMaxPatchStreamWords) fail("static template patch size overflow");
      // Each stream's end becomes the base for the next stream, and finally for the patch table.
      cur = checked_end(address, 4 * std::uint64_t{words}, kPatchOverflow);
    }
  }

  const std::size_t transitions = plan.transition_patches.size();
  // Transition 0 is empty and needs no entry, so the table holds one entry per later transition.
  const std::uint64_t entries = narrow<std::uint32_t>(transitions == 0 ? 0 : transitions - 1);
  // With no record words there are no streams, and the table takes no space.
  const std::uint64_t size = segments.empty() ? 0 : entries * 4;
  if (size > kAddressLimit) fail("static template patch table size overflow");
  constexpr std::string_view kTableOverflow = "static template patch table address overflow";
  const std::uint64_t table = aligned(cur, kTableOverflow);
  plan.patch_table_address = static_cast<std::uint32_t>(table);
  // The first byte after the table, which is the running address for whatever is laid out next.
  return static_cast<std::uint32_t>(checked_end(table, size, kTableOverflow));
}

}  // namespace ipu_runtime::static_codegen
