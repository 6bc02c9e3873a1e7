// Schedule composition: splices a schedule planned on its own (the child, for
// example a blocked GEMM or flash attention plan whose tensors were already
// renumbered) onto the end of the schedule under construction (the parent).
// Used by the GEMM appenders over row-sharded inputs and the flash attention
// appender.
#pragma once

namespace ipu_compiler {

class Schedule;

// Moves the child's phases and allocation records to the end of the parent.
// The child's phase indices (live ranges other than resident ones, staging
// phases, operation identifiers) are shifted by the parent's phase count; the
// per-tile peak SRAM tables merge by maximum. The child's tensor identifiers
// are taken unchanged and its layouts stay with it.
//
// Throws CompileError (Graph) when the tile counts differ or a shifted phase
// index overflows. On error the parent is unchanged; the child may be partly
// shifted and must be discarded.
void append_child_schedule(Schedule& parent, Schedule& child);

}  // namespace ipu_compiler
