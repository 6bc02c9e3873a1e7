// Read-only per-tensor record chains and operand address resolution for
// tile-program lowering.
#include "ipu_compiler/core/allocation_index.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler {

// Threads every record into a per-tensor chain: next_[i] holds the following record of the same
// tensor, and a head table gives each tensor's first record. A dense vector of heads is used when
// the largest tensor id is at most max(4096, 4 × record count); otherwise a hash map is used. For
// example, 100 records with a largest id of 5000 give a limit of 4096, so the hashed form is
// chosen. An empty span is never dense.
AllocationIndex::AllocationIndex(std::span<const AllocationRecord> records)
    : records_(records), next_(records.size(), kNone) {
  std::uint64_t largest = 0;
  for (const AllocationRecord& record : records) largest = std::max(largest, record.tensor.value);
  const std::uint64_t dense_limit = std::max<std::uint64_t>(4096, 4 * std::uint64_t{records.size()});
  dense_ = !records.empty() && largest <= dense_limit;
  if (dense_) {
    dense_heads_.assign(largest + 1, kNone);
    // Walking backwards and pushing each record onto the front of its chain leaves every chain in
    // ascending record order. Lookups therefore meet earlier records first.
    for (std::size_t i = records.size(); i-- > 0;) {
      std::size_t& head = dense_heads_[records[i].tensor.value];
      next_[i] = head;
      head = i;
    }
  } else {
    hashed_heads_.reserve(records.size());
    for (std::size_t i = records.size(); i-- > 0;) {
      // The first record seen for a tensor is its highest index, and its next_ stays kNone. Each
      // earlier record of that tensor then becomes the new head and links to the old one.
      auto [it, inserted] = hashed_heads_.try_emplace(records[i].tensor.value, i);
      if (!inserted) {
        next_[i] = it->second;
        it->second = i;
      }
    }
  }
}

std::size_t AllocationIndex::head(TensorId tensor) const {
  // An id past the end of the dense table has no records, so it yields kNone rather than reading
  // out of range.
  if (dense_) return tensor.value < dense_heads_.size() ? dense_heads_[tensor.value] : kNone;
  const auto it = hashed_heads_.find(tensor.value);
  return it == hashed_heads_.end() ? kNone : it->second;
}

const AllocationRecord* AllocationIndex::live_home(TensorId tensor, std::uint16_t tile,
                                                   std::uint64_t phase) const {
  const AllocationRecord* candidate = nullptr;
  for (std::size_t i = head(tensor); i != kNone; i = next_[i]) {
    const AllocationRecord& record = records_[i];
    // Only home kinds, including aliases, that lie on this tile and are live at the phase count.
    // Several such records may match if they share one address. Two live homes at different
    // addresses fail, and no match returns null.
    if (record.tile != tile || !record.kind.is_any_home() || !record.is_live_at(phase)) continue;
    if (candidate == nullptr) {
      candidate = &record;
    } else if (record.address != candidate->address) {
      fail_memory("tensor {} has ambiguous live home addresses on tile {} at phase {}: 0x{:x} and 0x{:x}",
                  tensor, tile, phase, candidate->address, record.address);
    }
  }
  return candidate;
}

std::string AllocationIndex::home_lifetimes(TensorId tensor, std::uint16_t tile) const {
  std::string out;
  for (std::size_t i = head(tensor); i != kNone; i = next_[i]) {
    const AllocationRecord& record = records_[i];
    if (record.tile != tile || !record.kind.is_any_home()) continue;
    if (!out.empty()) out += ',';
    // Each home is written as address/live_from..live_until/kind and joined by commas. The result
    // only feeds the missing-home message below.
    out += fmt::format("0x{:x}/{}..{}/{}", record.address, record.live_from, record.live_until,
                       debug_string(record.kind));
  }
  return out.empty() ? "none" : out;
}

std::uint32_t AllocationIndex::home_address_at(TensorId tensor, std::uint16_t tile,
                                               std::uint64_t phase) const {
  if (const AllocationRecord* home = live_home(tensor, tile, phase)) return home->address;
  fail_memory("missing live home allocation for tensor {} on tile {} at phase {}; homes: {}", tensor, tile,
              phase, home_lifetimes(tensor, tile));
}

std::uint32_t AllocationIndex::compute_input_address(TensorId tensor, std::uint16_t tile,
                                                     std::uint64_t phase) const {
  for (std::size_t i = head(tensor); i != kNone; i = next_[i]) {
    const AllocationRecord& record = records_[i];
    // A staging copy counts only after the phase it starts in, up to and including its live_until.
    // A staging record starting at phase 5 is used at phases 6 through live_until, not at 5. The
    // first match in chain order wins, and without one the live home address is used.
    if (record.tile == tile && record.kind.is_exchange_staging() && record.live_from < phase &&
        phase <= record.live_until) {
      return record.address;
    }
  }
  return home_address_at(tensor, tile, phase);
}

}  // namespace ipu_compiler
