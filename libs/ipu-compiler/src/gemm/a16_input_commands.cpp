/*
 * Turns one A16 fragment into a kernel command. A whole fragment becomes a plain u64 copy, or a
 * quantise for native FP8; a partial fragment becomes a reblock with packed row pairs and a
 * combined columns word. The specialisation key records the kernel, family text, shape values,
 * alignment and six workers, so fragments of the same shape yield equal keys.
 */
#include "gemm/a16_input_commands.hpp"

#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/reblock_row_pair.hpp"

namespace ipu_compiler::gemm_detail {
namespace {

std::string family(GemmDataType type, A16SourceKind kind) {
  const bool native = type == GemmDataType::F8F143;
  if (kind == A16SourceKind::RowShards) {
    return native ? "row-sharded A16 to native FP8 GEMM input placement"
                  : "row-sharded A16 GEMM input placement";
  }
  return native ? "distributed A16 to native FP8 GEMM input placement"
                : "distributed A16 GEMM input placement";
}

// Blocks key on all four shape values. Row shards key a whole fragment on rows and columns, and a
// partial one on source rows, rows and copy rows.
std::vector<std::uint64_t> key_values(const A16Fragment& f, A16SourceKind kind) {
  if (kind == A16SourceKind::Blocks) return {f.source_rows, f.rows, f.copy_rows, f.columns};
  if (f.whole) return {f.rows, f.columns};
  return {f.source_rows, f.rows, f.copy_rows};
}

// The three arguments of a reblocking command, after its limit checks.
std::vector<std::uint32_t> reblock_arguments(const A16Fragment& f, bool native, std::int8_t input_scale) {
  // The first word pairs source and block row counts, and the second pairs zero with the
  // destination row. Both go through the row-limit check.
  const std::uint32_t dimensions = pack_reblock_row_pair(f.source_rows, f.rows);
  const std::uint32_t offset = pack_reblock_row_pair(0, f.destination);
  if (f.copy_rows >= kReblockRowLimit) {
    fail_graph("row reblocking supports copy counts below {}", kReblockRowLimit);
  }
  // Native FP8 needs columns in multiples of 32, FP16 in multiples of 16. Zero columns is rejected
  // outright.
  const std::uint32_t multiple = native ? 32 : 16;
  if (f.columns == 0 || f.columns % multiple != 0)
    fail_graph("A16 reblocking requires columns divisible by {}", multiple);
  const std::uint32_t columns = f.columns;
  // For FP16, columns sit above bit 12 and copy rows below. For example, 64 columns and 5 copy
  // rows give 0x40005.
  if (!native) return {dimensions, offset, (columns << 12) | f.copy_rows};
  const std::uint32_t scale = static_cast<std::uint8_t>(input_scale) & 0x3fu;
  return {dimensions, offset, (columns << 11) | (scale << 10) | f.copy_rows};
}

}  // namespace

A16Command a16_input_command(const A16Fragment& f, GemmDataType type, std::int8_t input_scale,
                             A16SourceKind kind) {
  const bool native = type == GemmDataType::F8F143;
  A16Command out;
  if (f.whole) {
    // A whole FP16 copy splits the 8-byte words over six workers. For example, 100 words give
    // {100, 16, 4}: sixteen words per worker with four left over.
    const std::uint32_t words = f.bytes / 8;
    out.arguments =
        native ? std::vector<std::uint32_t>{f.rows, f.columns, static_cast<std::uint8_t>(input_scale)}
               : std::vector<std::uint32_t>{words, words / 6, words % 6};
    out.key.kernel = native ? "quantize_a16_to_a32_f143" : "copy_u64";
  } else {
    out.arguments = reblock_arguments(f, native, input_scale);
    out.key.kernel = native ? "quantize_reblock_a16_to_a32_f143" : "reblock_f16_a16_to_a16";
  }
  out.key.values = key_values(f, kind);
  out.key.family = family(type, kind);
  // Native kernels use 16-byte alignment and FP16 ones 8, matching the column multiples checked
  // above.
  out.key.alignment = native ? 16 : 8;
  out.key.worker_count = 6;
  return out;
}

}  // namespace ipu_compiler::gemm_detail
