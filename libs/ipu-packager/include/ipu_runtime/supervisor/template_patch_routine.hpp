// The static runtime's template patch routine (veltra_static_template_patch)
// on a supervisor machine: reads the segment base and length from the call
// site's frame, applies the patch stream at $3 to the record segment in
// memory and leaves $3 just past the stream. Shared by the emulated card and
// the code generator's tests, so both advance template records alike.
#pragma once

#include "ipu_runtime/supervisor/supervisor_interpreter.hpp"

namespace ipu_runtime::supervisor {

// Throws ipu_runtime::RuntimeError on a bad segment flag or a malformed stream.
void run_template_patch(SupervisorMachine& machine, SupervisorContext& context);

}  // namespace ipu_runtime::supervisor
