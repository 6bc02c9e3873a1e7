// Small helpers shared by the lowering passes: error construction and walks
// over a tensor's allocation records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "ipu_compiler/core/allocation_index.hpp"
#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/tensor_id.hpp"

namespace ipu_compiler::lowering_detail {

// Calls fn(record) for the tensor's records in ascending index order until it
// returns false.
template <typename F>
void for_each_in_chain(const AllocationIndex& index, TensorId tensor, F&& fn) {
  const auto records = index.records();
  for (std::size_t i = index.head(tensor); i != AllocationIndex::kNone; i = index.next(i)) {
    if (!fn(records[i])) return;
  }
}

// The exchange phase of a staging record, or nothing for a home or view.
inline std::optional<std::size_t> staging_phase(const AllocationRecord& record) {
  if (!record.kind.is_exchange_staging()) return std::nullopt;
  return record.kind.phase();
}

// The address of the tensor's live home on the tile at the phase, if any.
inline std::optional<std::uint32_t> live_home_address(const AllocationIndex& index, TensorId tensor,
                                                      std::uint16_t tile, std::uint64_t phase) {
  const AllocationRecord* home = index.live_home(tensor, tile, phase);
  if (home == nullptr) return std::nullopt;
  return home->address;
}

}  // namespace ipu_compiler::lowering_detail
