/*
 * Formats readable debug strings for resident placement keys and owner keys, which the placement
 * session puts into its mismatch errors, and gives each owner kind a printable name.
 */
#include "ipu_compiler/memory/resident_placement.hpp"

#include <fmt/format.h>

namespace ipu_compiler {

std::string ResidentPlacementKey::debug() const {
  return fmt::format(
      "ResidentPlacementKey {{ rows: {}, inner_dimension: {}, columns: {}, block_dimension: {}, "
      "inner_block_dimension: {}, row_block_dimension: {}, tile_count: {}, data_base: {}, data_limit: {}, "
      "data_type: {} }}",
      rows, inner_dimension, columns, block_dimension, inner_block_dimension, row_block_dimension, tile_count,
      data_base, data_limit, gemm_data_type_name(data_type));
}

// Each known kind returns its own name; any other value falls out of the switch and returns
// "Unknown".
std::string_view resident_owner_kind_name(ResidentOwnerKind kind) noexcept {
  switch (kind) {
    case ResidentOwnerKind::AffineLayerNorm:
      return "AffineLayerNorm";
  }
  return "Unknown";
}

std::string ResidentOwnerKey::debug() const {
  return fmt::format("ResidentOwnerKey {{ kind: {}, bytes: {} }}", resident_owner_kind_name(kind), bytes);
}

}  // namespace ipu_compiler
