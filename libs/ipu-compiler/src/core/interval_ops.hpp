// Sorting and merging of SRAM interval lists, shared by the free-region search
// and the allocation store's interval queries.
#pragma once

#include <algorithm>

#include "ipu_compiler/core/sram_region.hpp"

namespace ipu_compiler::detail {

// Sorts by (start, end): insertion sort for short lists, std::sort beyond.
inline void sort_intervals(OccupiedIntervals& intervals) {
  if (intervals.size() <= 20) {
    for (std::size_t i = 1; i < intervals.size(); ++i) {
      const SramInterval value = intervals[i];
      std::size_t j = i;
      for (; j > 0 && value < intervals[j - 1]; --j) intervals[j] = intervals[j - 1];
      intervals[j] = value;
    }
  } else {
    std::sort(intervals.begin(), intervals.end());
  }
}

// Sorts only when some start is below the start before it.
inline void sort_intervals_if_needed(OccupiedIntervals& intervals) {
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    if (intervals[i].start < intervals[i - 1].start) {
      sort_intervals(intervals);
      return;
    }
  }
}

// Merges overlapping or touching intervals of a list sorted by start.
inline void merge_sorted_intervals(OccupiedIntervals& intervals) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    const SramInterval current = intervals[i];
    if (out > 0 && intervals[out - 1].end >= current.start) {
      intervals[out - 1].end = std::max(intervals[out - 1].end, current.end);
    } else {
      intervals[out++] = current;
    }
  }
  intervals.resize(out);
}

}  // namespace ipu_compiler::detail
