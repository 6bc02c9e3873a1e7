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

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/host_runner/host_run_options.hpp"
#include "marwen/environment.hpp"
#include "marwen/result_lines.hpp"
#include "marwen/run_stages.hpp"

namespace marwen {

// A device run of an application (the host runner over some backend): the
// output bytes of every invocation. `attention_plans` are the run's attention
// plans (they agree on the attention build's shape); an emulated card runs
// the attention kernels with that shape, which their wrapper entries do not
// carry.
using DeviceRunner = std::function<std::vector<std::uint8_t>(
    const ipu_package::Application& application, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration_image, std::string_view device_path,
    std::span<const std::uint8_t> host_input, const ipu_runtime::HostRunOptions& options,
    std::span<const ipu_compiler::attention::FlashAttentionPlan> attention_plans)>;

// The host runner over the backend IPU_DEVICE_BACKEND chooses (read when the
// device runs): unset, empty or "linux" the kernel driver; "emulated" an
// emulated card at the device path running the application's host exchange.
// `env` must outlive the runner.
DeviceRunner device_runner(const Environment& env);

// One whole run over the given stages and device.
void run_marwen(const Environment& env, FullRoadStages& stages, const DeviceRunner& device,
                const LineSink& lines = print_result_line);

// The executable's main operation: the process environment, the stages
// built into this executable, the chosen device.
void main();

}  // namespace marwen
