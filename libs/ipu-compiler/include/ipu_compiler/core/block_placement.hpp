// BlockPlacement: one block of a blocked matrix, stored as a tensor of its own
// on one tile. Produced by the GEMM planner, the bias add and the blocked GeLU;
// read by the row-wise planners, the model builder and the run program.
#pragma once

#include <cstdint>

#include "ipu_compiler/core/tensor_id.hpp"

namespace ipu_compiler {

struct BlockPlacement {
  TensorId tensor;
  std::uint32_t address = 0;
  std::uint16_t tile = 0;
  std::uint16_t block_row = 0;
  std::uint16_t block_column = 0;
  std::uint16_t row_start = 0;  // rows row_start .. row_start + rows - 1
  std::uint16_t rows = 0;
  std::uint16_t column_start = 0;
  std::uint16_t columns = 0;

  friend bool operator==(const BlockPlacement&, const BlockPlacement&) = default;
};

}  // namespace ipu_compiler
