// The GEMM kernel specialisation of a phase range: every GEMM command whose
// codelet is one of the generic "_small_rows" / "_large_rows" kernels is
// renamed to the block-shape specific kernel
// "<base>_rows_<R>_inner_<I>_output_<O>" that the codelet build compiles once
// per shape. The row-block search's probes, the placement refinement and the
// encoder graph assembly run it over the phases they append.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ipu_compiler/core/phase.hpp"
#include "ipu_compiler/core/specialization_key.hpp"

namespace marwen {

// The specialised name of `key`'s kernel, or none when the kernel is not a
// generic GEMM kernel. Stops the run (RunError) when a GEMM key lacks its
// block shape: "GEMM row specialization requires its block shape" (no
// value), "GEMM specialization requires its inner block shape" (one),
// "GEMM specialization requires its output block shape" (two).
std::optional<std::string> specialized_gemm_kernel_name(const ipu_compiler::SpecializationKey& key);

// Renames in place the GEMM commands of the compute phases [first, end).
// Commands and keys shared with other holders are copied first, so only
// this range changes; commands that shared one key share its renamed copy.
// Stops the run when the range is outside the phase list or a key lacks its
// block shape.
void specialize_gemm_row_operations(std::vector<ipu_compiler::Phase>& phases, std::size_t first,
                                    std::size_t end);

}  // namespace marwen
