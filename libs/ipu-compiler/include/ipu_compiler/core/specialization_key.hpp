// SpecializationKey: the identity of one codelet specialisation (codelet
// name, family tag, specialisation values, optional memory ABI, alignment and
// worker count). Kernel commands share keys by reference count; a key is never
// changed in place (make a changed copy and share that instead).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipu_compiler/core/kernel_abi.hpp"

namespace ipu_compiler {

struct SpecializationKey {
  std::vector<std::uint64_t> values;
  std::string kernel;  // codelet name, e.g. "gemm_f16_init_small_rows"
  std::string family;  // family tag, e.g. "blocked-gemm"
  std::optional<KernelAbi> abi;
  std::uint32_t alignment = 0;
  std::uint8_t worker_count = 0;

  friend bool operator==(const SpecializationKey&, const SpecializationKey&) = default;

  template <typename H>
  friend H AbslHashValue(H h, const SpecializationKey& k) {
    h = H::combine(std::move(h), k.values, k.kernel, k.family, k.abi.has_value());
    if (k.abi) h = H::combine(std::move(h), *k.abi);
    return H::combine(std::move(h), k.alignment, k.worker_count);
  }

  // Bytes the codelet touches from the operand's address: 1 without an ABI;
  // otherwise access + extra of the output, input 0 or input 1, and 1 for any
  // other input. Throws CompileError (Graph) on a zero access size or when
  // access + extra overflows 32 bits.
  std::uint32_t operand_access_bytes(KernelOperand operand) const;
};

using SpecializationKeyPtr = std::shared_ptr<const SpecializationKey>;

inline SpecializationKeyPtr make_specialization_key(SpecializationKey key) {
  return std::make_shared<const SpecializationKey>(std::move(key));
}

}  // namespace ipu_compiler

template <>
struct std::hash<ipu_compiler::SpecializationKey> {
  std::size_t operator()(const ipu_compiler::SpecializationKey& key) const noexcept;
};
