// Resident placement decisions of a repeated layer: the identity of a resident
// GEMM weight placement (ResidentPlacementKey) or of resident owned data such as
// a LayerNorm's scale and bias (ResidentOwnerKey), and the decisions recorded
// for them. The appended GEMM and the LayerNorm planner take these decisions
// through a ResidentPlacementSession; the rotation optimisers rewrite them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ipu_compiler/core/gemm_data_type.hpp"
#include "ipu_compiler/memory/shared_byte_counts.hpp"

namespace ipu_compiler {

// Identity of a resident GEMM placement: the first ten fields of the GEMM's
// configuration, compared field by field on replay.
struct ResidentPlacementKey {
  std::uint16_t rows = 0;
  std::uint16_t inner_dimension = 0;
  std::uint16_t columns = 0;
  std::uint16_t block_dimension = 0;
  std::uint16_t inner_block_dimension = 0;
  std::uint16_t row_block_dimension = 0;
  std::uint16_t tile_count = 0;
  std::uint32_t data_base = 0;
  std::uint32_t data_limit = 0;
  GemmDataType data_type = GemmDataType::F16;

  friend bool operator==(const ResidentPlacementKey&, const ResidentPlacementKey&) = default;

  // "ResidentPlacementKey { rows: 64, inner_dimension: ..., data_type: F16 }"
  std::string debug() const;
};

// One recorded resident GEMM placement.
struct ResidentPlacementDecision {
  SharedByteCounts resident_bytes_by_tile;  // weight bytes per tile before rotation
  ResidentPlacementKey key;
  std::uint16_t rotation = 0;  // data planned for tile k goes to (k + rotation) mod tiles
};

enum class ResidentOwnerKind : std::uint8_t {
  AffineLayerNorm,  // the scale and bias of an affine LayerNorm
};

std::string_view resident_owner_kind_name(ResidentOwnerKind kind) noexcept;

// Identity of resident data owned by a single tile.
struct ResidentOwnerKey {
  ResidentOwnerKind kind = ResidentOwnerKind::AffineLayerNorm;
  std::uint32_t bytes = 0;  // resident bytes of the owned data

  friend bool operator==(const ResidentOwnerKey&, const ResidentOwnerKey&) = default;

  // "ResidentOwnerKey { kind: AffineLayerNorm, bytes: 3072 }"
  std::string debug() const;
};

// One recorded owner tile.
struct ResidentOwnerDecision {
  ResidentOwnerKey key;
  std::uint16_t tile = 0;  // the owner tile chosen while recording
};

}  // namespace ipu_compiler
