// AllocationIndex: a read-only index over a finished record list, built once
// per tile-program lowering: per-tensor record chains and the address of a
// kernel operand on a tile at a phase (home, alias or exchange staging).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/core/tensor_id.hpp"

namespace ipu_compiler {

class AllocationIndex {
 public:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  // Borrows the records: they must outlive the index and not change.
  explicit AllocationIndex(std::span<const AllocationRecord> records);

  std::span<const AllocationRecord> records() const noexcept { return records_; }
  // First (lowest) record index of the tensor, or kNone.
  std::size_t head(TensorId tensor) const;
  // Next record index of the same tensor after `index`, or kNone.
  std::size_t next(std::size_t index) const { return next_[index]; }
  // Whether heads are held in a dense list (else a hash map).
  bool uses_dense_heads() const noexcept { return dense_; }

  // The tensor's Home/HomeAlias record on the tile live at the phase, or
  // nullptr. Throws CompileError (Memory) when two such records disagree on
  // the address.
  const AllocationRecord* live_home(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const;
  // "0x{address}/{from}..{until}/{kind}" per home record on the tile, joined
  // by ","; "none" without one.
  std::string home_lifetimes(TensorId tensor, std::uint16_t tile) const;
  // Address of the live home; throws CompileError (Memory) when missing.
  std::uint32_t home_address_at(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const;
  // A staging record filled in exchange phase live_from serves reads in phases
  // live_from < p <= live_until and wins; otherwise home_address_at.
  std::uint32_t compute_input_address(TensorId tensor, std::uint16_t tile, std::uint64_t phase) const;

 private:
  std::span<const AllocationRecord> records_;
  std::vector<std::size_t> next_;
  bool dense_ = true;
  std::vector<std::size_t> dense_heads_;
  absl::flat_hash_map<std::uint64_t, std::size_t> hashed_heads_;
};

}  // namespace ipu_compiler
