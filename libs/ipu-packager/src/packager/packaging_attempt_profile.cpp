/*
 * Moves each profiled tile's sample addresses onto where its storage tensor lives now.
 * storage_addresses scans the allocation records once, keeping the Home address of each tensor
 * some code names, keyed by tensor and tile. rebase_profile_codes copies the codes, looks each
 * one's tensor up on its program's tile and shifts both samples by the same distance through
 * rebased, which rejects results outside 32 bits.
 */
#include "packaging_attempt_profile.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::TensorId;

// Hash key for a tensor on one tile; AbslHashValue makes it usable in the flat_hash_map.
struct StorageKey {
  TensorId tensor;
  std::uint16_t tile = 0;
  friend bool operator==(const StorageKey&, const StorageKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const StorageKey& key) {
    return H::combine(std::move(h), key.tensor, key.tile);
  }
};

// Home addresses of the storage tensors the codes name, in one pass over
// the store (the first record of a tensor on a tile wins).
absl::flat_hash_map<StorageKey, std::uint32_t> storage_addresses(
    const ExecutableGraph& graph, std::span<const static_codegen::ProfileCode> codes) {
  absl::flat_hash_map<StorageKey, std::uint32_t> addresses;
  // Used as a set of the named tensors; the bool value is never read.
  absl::flat_hash_map<TensorId, bool> wanted;
  for (const static_codegen::ProfileCode& code : codes)
    if (code.storage_tensor) wanted.emplace(*code.storage_tensor, true);
  // With no code naming a storage tensor, the store is not scanned at all.
  if (wanted.empty()) return addresses;
  for (const ipu_compiler::AllocationRecord& record : graph.schedule.allocations.records()) {
    if (!record.kind.is_home() || !wanted.contains(record.tensor)) continue;
    // try_emplace leaves an existing entry alone, so a second Home record of the same tensor on
    // the same tile is ignored.
    addresses.try_emplace(StorageKey{record.tensor, record.tile}, record.address);
  }
  return addresses;
}

std::uint32_t rebased(std::uint32_t address, std::uint32_t old_base, std::uint32_t new_base) {
  // address - old_base + new_base, in 64 bits so that a sample below its
  // base still rebases exactly.
  const std::int64_t moved = std::int64_t{address} - std::int64_t{old_base} + std::int64_t{new_base};
  // For example address 0x100, old base 0x200 and new base 0x50 give -0xb0, which fails here.
  if (moved < 0 || moved > std::int64_t{UINT32_MAX}) fail("relocated profile counter address overflow");
  return static_cast<std::uint32_t>(moved);
}

}  // namespace

std::vector<static_codegen::ProfileCode> rebase_profile_codes(
    const ExecutableGraph& graph, std::span<const ipu_compiler::LoweredTileProgram> programs,
    std::span<const static_codegen::ProfileCode> codes) {
  if (codes.size() != programs.size()) fail("profile layout tile count differs from schedule");
  const auto addresses = storage_addresses(graph, codes);
  std::vector<static_codegen::ProfileCode> out(codes.begin(), codes.end());
  for (std::size_t index = 0; index < out.size(); ++index) {
    static_codegen::ProfileCode& code = out[index];
    if (!code.storage_tensor) continue;
    // The key uses the program's own tile number, not its position in the list.
    const std::uint16_t tile = programs[index].tile;
    const auto found = addresses.find(StorageKey{*code.storage_tensor, tile});
    if (found == addresses.end())
      fail("profile storage tensor {} is not allocated on tile {}", *code.storage_tensor, tile);
    // With the start sample as the old base, the start lands exactly on the Home address and the
    // end keeps its offset: start 0x1000, end 0x1400, Home 0x9000 give 0x9000 and 0x9400.
    const std::uint32_t old_base = code.start_sample;
    code.start_sample = rebased(code.start_sample, old_base, found->second);
    if (code.end_sample) code.end_sample = rebased(*code.end_sample, old_base, found->second);
  }
  return out;
}

}  // namespace ipu_runtime
