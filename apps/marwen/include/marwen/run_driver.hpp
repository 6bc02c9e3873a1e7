// The run driver: the executable's spine. It reads every setting from the
// environment and runs the stages one after another on the main thread:
// logging, the cycle profile request, the model and the reference, the road
// choice, the configuration, the planned encoder (plan-only stop), the
// codelets, the host bindings, the packaging or a stored package, the output
// files (build-only stop), the device inputs and the device run, the cycle
// profile output and the verification. It returns normally at the three
// normal ends; every failure is thrown and ends the process through
// run_or_stop (message on standard error, status 101).
#pragma once

#include "marwen/device_runner.hpp"
#include "marwen/environment.hpp"
#include "marwen/result_lines.hpp"
#include "marwen/run_stages.hpp"

namespace marwen {

// One whole run over the given stages and device.
void run_marwen(const Environment& env, FullRoadStages& stages, const DeviceRunner& device,
                const LineSink& lines = print_result_line);

// The executable's main operation: the process environment, the stages
// built into this executable (the MAP-only road in front of them), the
// device runner and the emulated card context they share.
void main();

}  // namespace marwen
