// Stripping of profile metadata: after an encoder layer is built, the run
// program drops from its kernel commands what only profiles and bookkeeping
// read (metadata maps, specialisation values, family tags), so that commands
// of one codelet share one specialisation key.
#pragma once

#include <cstddef>

namespace ipu_compiler {

class Schedule;

// For every kernel command of the compute phases in [start, end): empties its
// metadata map and its key's values and family tag, and lets commands whose
// stripped keys are equal share one key object. Commands and keys held
// elsewhere (other phases, other schedules) are copied first and stay as they
// were. Requires start <= end <= phase count; a violation stops the run.
void discard_profile_metadata(Schedule& schedule, std::size_t start, std::size_t end);

}  // namespace ipu_compiler
