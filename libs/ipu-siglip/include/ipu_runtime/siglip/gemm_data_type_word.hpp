// GemmDataTypeWord: the three-byte GEMM data type word the model builder
// carries into every GEMM configuration and into the weight serialisation:
// the element type code, then two signed scale exponents. For F8F143 the
// second byte is the activation scale and the third the weight scale; for
// F16F8Weights the second byte is the weight's scale; otherwise they carry no
// meaning.
#pragma once

#include <cstdint>

#include "ipu_compiler/core/gemm_data_type.hpp"

namespace ipu_runtime::siglip {

struct GemmDataTypeWord {
  ipu_compiler::GemmDataType type = ipu_compiler::GemmDataType::F16;
  std::int8_t input_scale = 0;   // second byte
  std::int8_t weight_scale = 0;  // third byte

  // code | second byte << 8 | third byte << 16 (little-endian three bytes).
  constexpr std::uint32_t value() const noexcept {
    return static_cast<std::uint32_t>(type) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(input_scale)) << 8 |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(weight_scale)) << 16;
  }

  friend bool operator==(const GemmDataTypeWord&, const GemmDataTypeWord&) = default;
};

// Bytes one weight element occupies in a weight transfer: 2, 1, 1, 4 for
// F16, F16F8Weights, F8F143, F32.
constexpr std::uint32_t weight_transfer_element_bytes(ipu_compiler::GemmDataType type) noexcept {
  return ipu_compiler::gemm_right_element_bytes(type);
}

}  // namespace ipu_runtime::siglip
