// Transfer: one tile-to-tile copy of an exchange phase. Produced by the
// planners, checked and encoded by exchange lowering.
#pragma once

#include <cstdint>
#include <optional>

#include "ipu_compiler/core/tensor_id.hpp"

namespace ipu_compiler {

struct Transfer {
  // Direct staging address on the destination (a multiple of 4): the bytes
  // land there instead of in an exchange staging allocation.
  std::optional<std::uint32_t> staging;
  TensorId tensor;
  std::uint32_t bytes = 0;
  std::uint16_t source = 0;
  std::uint16_t destination = 0;

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

}  // namespace ipu_compiler
