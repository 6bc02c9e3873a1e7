// TemplateRecords: while one template is planned on one tile, every quantity a
// body step needs arrives as a column (one value per instance, in instance
// order) and leaves as a StaticTemplateValue: a uniform column becomes an
// immediate (≤ 0xFFFFF) or a shared-table slot, a column that differs becomes
// a record slot. Equal columns share one record slot and equal shared words
// one shared slot. At the end of planning the records and shared values move
// into the plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "ipu_runtime/static_codegen/template_record_word.hpp"
#include "ipu_runtime/static_codegen/template_value.hpp"

namespace ipu_runtime::static_codegen {

// One value per instance; templates of up to 32 instances need no allocation.
using TemplateColumn = absl::InlinedVector<std::uint32_t, 32>;

class TemplateRecords {
 public:
  // One empty record per instance.
  explicit TemplateRecords(std::size_t instance_count) : records_(instance_count) {}

  // Appends word i of `column` to the record of instance i (words past the
  // instance count are dropped) and returns the new column's slot, the record
  // length before the append (0 without instances). Not deduplicated. The
  // integer-conversion error, appending nothing, when the record already has
  // more than 0xFFFF words.
  std::uint16_t push_column(std::span<const StaticTemplateRecordWord> column);

  // The Shared slot of `word`, appended to the shared table when new. The
  // integer-conversion error when the table already has 0x10000 words.
  StaticTemplateValue shared(const StaticTemplateRecordWord& word);

  // How the per-instance `column` (one value per instance, not empty) is
  // delivered: Immediate for a uniform value ≤ 0xFFFFF, Shared for a larger
  // uniform value, else the Record slot of an equal column stored earlier or
  // of a new column. Errors as push_column and shared.
  StaticTemplateValue values(std::span<const std::uint32_t> column);

  std::size_t instance_count() const noexcept { return records_.size(); }
  std::size_t record_words() const noexcept { return records_.empty() ? 0 : records_.front().size(); }
  const std::vector<StaticTemplateRecord>& records() const noexcept { return records_; }
  const std::vector<StaticTemplateRecordWord>& shared_values() const noexcept { return shared_values_; }

  // Moves the records and shared values out (into the plan).
  std::vector<StaticTemplateRecord> take_records() && { return std::move(records_); }
  std::vector<StaticTemplateRecordWord> take_shared_values() && { return std::move(shared_values_); }

 private:
  struct StoredColumn {
    std::vector<std::uint32_t> values;
    std::uint16_t slot = 0;
  };

  std::vector<StaticTemplateRecord> records_;
  std::vector<StaticTemplateRecordWord> shared_values_;
  // Content hash → value columns stored under it; compared word by word.
  absl::flat_hash_map<std::uint64_t, std::vector<StoredColumn>> record_index_;
  absl::flat_hash_map<StaticTemplateRecordWord, std::uint16_t> shared_index_;
};

}  // namespace ipu_runtime::static_codegen
