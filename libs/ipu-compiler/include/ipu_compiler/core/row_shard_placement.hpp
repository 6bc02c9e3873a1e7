// RowShardPlacement: one row shard of a row-sharded FP16 matrix (A16 layout,
// rows x columns x 2 bytes from `address`), a tensor of its own on one tile.
// Produced and read by the row-wise, GEMM and attention planners, the model
// builder and the run program's host bindings.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

#include "ipu_compiler/core/tensor_id.hpp"

namespace ipu_compiler::rowwise {

struct RowShardPlacement {
  std::uint16_t tile = 0;
  std::uint16_t row_start = 0;
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;  // all columns of the matrix
  TensorId tensor;
  std::uint32_t address = 0;

  friend bool operator==(const RowShardPlacement&, const RowShardPlacement&) = default;
};

// Debug form: "RowShardPlacement { tile: 3, row_start: 0, rows: 16,
// columns: 64, tensor: TensorId(7), address: 327680 }".
std::string debug_string(const RowShardPlacement& shard);
std::ostream& operator<<(std::ostream& out, const RowShardPlacement& shard);

}  // namespace ipu_compiler::rowwise
