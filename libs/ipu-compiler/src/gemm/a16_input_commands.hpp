// The command that fills one piece of a GEMM left block from an A16 source:
// a plain copy of a whole source, a reblocking of part of one, or the FP8
// quantising forms of both, with their argument packing, limits and keys.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ipu_compiler/core/gemm_data_type.hpp"
#include "ipu_compiler/core/specialization_key.hpp"

namespace ipu_compiler::gemm_detail {

enum class A16SourceKind : std::uint8_t { RowShards, Blocks };

// One fragment as the codelet sees it.
struct A16Fragment {
  bool whole = false;             // the source is exactly the left block
  std::uint16_t source_rows = 0;  // R
  std::uint16_t rows = 0;         // of the left block
  std::uint16_t columns = 0;      // of the left block
  std::uint16_t destination = 0;  // d: first written row of the left block
  std::uint16_t copy_rows = 0;    // k
  std::uint32_t bytes = 0;        // staged or aliased bytes
};

struct A16Command {
  std::vector<std::uint32_t> arguments;
  SpecializationKey key;
};

// Throws CompileError (Graph) for a partial fragment beyond the 10-bit row
// limits or with columns not a multiple of 16 (32 for native FP8).
A16Command a16_input_command(const A16Fragment& fragment, GemmDataType type, std::int8_t input_scale,
                             A16SourceKind kind);

}  // namespace ipu_compiler::gemm_detail
