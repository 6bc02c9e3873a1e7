// Operand sizing and hashing of specialisation keys.
#include "ipu_compiler/core/specialization_key.hpp"

#include <absl/hash/hash.h>
#include <fmt/format.h>

#include "ipu_common/checked.hpp"
#include "ipu_compiler/core/compile_error.hpp"

namespace ipu_compiler {

// Without an ABI, every operand counts as one byte. Output, input 0 and input 1 add their access
// and extra bytes, while other inputs keep access 1 and extra 0. A zero access size, or a sum past
// 32 bits, fails as a Graph error.
std::uint32_t SpecializationKey::operand_access_bytes(KernelOperand operand) const {
  if (!abi) return 1;
  std::uint32_t access = 1;
  std::uint32_t extra = 0;
  if (operand.is_output()) {
    access = abi->output_access;
    extra = abi->output_extra;
  } else if (operand.index == 0) {
    access = abi->input0_access;
    extra = abi->input0_extra;
  } else if (operand.index == 1) {
    access = abi->input1_access;
    extra = abi->input1_extra;
  }
  if (access == 0) {
    fail_graph("kernel {} has a zero-sized memory ABI operand", kernel);
  }
  auto total = ipu_common::checked_add(access, extra);
  if (!total) {
    fail_graph("kernel {} memory ABI operand access overflows", kernel);
  }
  return *total;
}

}  // namespace ipu_compiler

// Deferring to absl::Hash lets SpecializationKey be used as a std::unordered_map key.
std::size_t std::hash<ipu_compiler::SpecializationKey>::operator()(
    const ipu_compiler::SpecializationKey& key) const noexcept {
  return absl::Hash<ipu_compiler::SpecializationKey>{}(key);
}
