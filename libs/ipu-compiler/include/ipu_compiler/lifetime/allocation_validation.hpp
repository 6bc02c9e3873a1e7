// Allocation validation: checks the SRAM plan of a finished schedule before it
// is lowered (every record on an existing tile, no wrapping address range,
// every alias inside live storage of its source, no two live allocations of a
// tile overlapping). The graph packager runs it at the start of every
// packaging attempt and around its layout normalisation.
#pragma once

namespace ipu_compiler {

class Schedule;

// Returns normally when the plan is consistent. Otherwise throws CompileError
// (Memory) describing the first violation found: the record pass (tile,
// address range, alias backing; records in store order) before the overlap
// sweep (tile by tile). Never changes the schedule.
void validate_allocations(const Schedule& schedule);

}  // namespace ipu_compiler
