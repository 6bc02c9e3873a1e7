/*
 * Splits a record's words into at most two segments, the first first_segment_words long and the
 * rest after it.
 */
#include "ipu_runtime/static_codegen/template_plan.hpp"

#include <algorithm>

namespace ipu_runtime::static_codegen {

std::vector<RecordSegment> template_record_segments(std::size_t record_words,
                                                    std::size_t first_segment_words) {
  // Clamped, so 4 first-segment words on a 3-word record give only {0, 3}. On a 10-word record
  // they give {0, 4} and {4, 10}, and 0 gives only {0, 10}.
  const std::size_t h = std::min(first_segment_words, record_words);
  std::vector<RecordSegment> segments;
  if (h > 0) segments.push_back({0, h});
  if (record_words > h) segments.push_back({h, record_words});
  return segments;
}

}  // namespace ipu_runtime::static_codegen
