// Block-shape specific GEMM kernels: the planners name their GEMM codelets by
// row class only ("gemm_f16_init_small_rows"); before the codelets are built
// the run program renames them after the block shape they were planned with
// ("gemm_f16_init_rows_64_inner_64_output_64"), so each shape gets its own
// compiled kernel. The row-block probes, the encoder graph assembly and the
// placement refinement rename every range of phases they append.
#pragma once

#include <cstddef>
#include <vector>

#include "ipu_compiler/core/phase.hpp"

namespace marwen {

// Renames every GEMM command of the compute phases [first, end) whose name is
// "gemm_..." ending in "_small_rows" or "_large_rows" to
// "{base}_rows_{}_inner_{}_output_{}" with its key's first three values.
// Shared commands and keys are copied first. A key with fewer than three
// values stops the run ("GEMM row specialization requires its block shape",
// "GEMM specialization requires its inner block shape", "... output block
// shape"); a range outside the phase list stops the process.
void specialize_gemm_row_operations(std::vector<ipu_compiler::Phase>& phases, std::size_t first,
                                    std::size_t end);

}  // namespace marwen
