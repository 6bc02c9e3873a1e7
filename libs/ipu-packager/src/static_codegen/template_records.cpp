/*
 * Collects the per-instance values of a template and deduplicates them. A column holds one value
 * per instance. A uniform column becomes an immediate when it fits in 20 bits and a shared value
 * otherwise. A column that differs is appended as one word to each instance's record and referred
 * to by that word's index. Shared values and record columns are both deduplicated by content, and
 * both indices must fit in 16 bits.
 */
#include "ipu_runtime/static_codegen/template_records.hpp"

#include <algorithm>

#include <absl/hash/hash.h>

#include "ipu_common/fatal.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::static_codegen {
namespace {

// Largest record length that still leaves a u16 slot for the next column.
constexpr std::size_t kMaxRecordWordsBeforeAppend = 0xFFFF;
// Shared slots are u16, so at most 65536 entries.
constexpr std::size_t kMaxSharedValues = 0x10000;

std::uint64_t column_hash(std::span<const std::uint32_t> column) {
  return absl::HashOf(absl::MakeSpan(column.data(), column.size()));
}

}  // namespace

std::uint16_t TemplateRecords::push_column(std::span<const StaticTemplateRecordWord> column) {
  // With no instances there are no records to extend, and slot 0 is returned.
  if (records_.empty()) return 0;
  const std::size_t length = records_.front().size();
  if (length > kMaxRecordWordsBeforeAppend) throw RuntimeError::integer_conversion();
  // A column longer than the record count is cut to it.
  const std::size_t count = std::min(column.size(), records_.size());
  for (std::size_t i = 0; i < count; ++i) records_[i].push_back(column[i]);
  // The slot is the word index the column now occupies in every record.
  return static_cast<std::uint16_t>(length);
}

StaticTemplateValue TemplateRecords::shared(const StaticTemplateRecordWord& word) {
  // An equal word already stored reuses its slot.
  if (const auto it = shared_index_.find(word); it != shared_index_.end()) {
    return StaticTemplateValue::shared(it->second);
  }
  if (shared_values_.size() >= kMaxSharedValues) throw RuntimeError::integer_conversion();
  const auto slot = static_cast<std::uint16_t>(shared_values_.size());
  shared_values_.push_back(word);
  shared_index_.emplace(word, slot);
  return StaticTemplateValue::shared(slot);
}

StaticTemplateValue TemplateRecords::values(std::span<const std::uint32_t> column) {
  if (column.empty()) ipu_common::fatal("template value column has no instance");
  const bool uniform =
      std::adjacent_find(column.begin(), column.end(), std::not_equal_to<>{}) == column.end();
  if (uniform) {
    const std::uint32_t v = column.front();
    // Example: {5,5,5} gives Immediate(5); {0x100000,0x100000} gives a shared slot; {1,2,3} gives
    // a record slot.
    if (v > 0xFFFFF) return shared(StaticTemplateRecordWord::value(v));
    return StaticTemplateValue::immediate(v);
  }

  const std::uint64_t hash = column_hash(column);
  // Hashes can collide, so each bucket keeps the full columns and compares them before reusing a
  // slot.
  if (const auto it = record_index_.find(hash); it != record_index_.end()) {
    for (const StoredColumn& stored : it->second) {
      if (std::ranges::equal(stored.values, column)) return StaticTemplateValue::record(stored.slot);
    }
  }
  std::vector<StaticTemplateRecordWord> words;
  words.reserve(column.size());
  for (std::uint32_t v : column) words.push_back(StaticTemplateRecordWord::value(v));
  const std::uint16_t slot = push_column(words);
  record_index_[hash].push_back({std::vector<std::uint32_t>(column.begin(), column.end()), slot});
  return StaticTemplateValue::record(slot);
}

}  // namespace ipu_runtime::static_codegen
