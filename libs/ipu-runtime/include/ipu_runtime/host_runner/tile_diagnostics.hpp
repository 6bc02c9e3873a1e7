// The host runner's descriptions of what the tiles are doing, built on the
// driver's tile debug reads: the supervisor-state summary (state counts,
// supervisor exceptions, active contexts, milestones), the host-source
// summary ("device outputs": the first words of the host bindings' tile
// memory) and the error text of a failed generated host call. They only
// read; no read error escapes them.
#pragma once

#include <span>
#include <string>

#include "ipu_driver/device.hpp"
#include "ipu_driver/error.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {

// The binding that names the tile and address of the completion word.
inline constexpr std::string_view kCompletionBinding = "runtime-completion";

// "0={} {}, 1={} {}, 2={} {}, 3={} {}, errors={}, supervisor_exceptions=[..],
// active_contexts=[..], milestones=[..]" over the tiles in list order.
std::string supervisor_state_summary(ipu_driver::Device& device,
                                     std::span<const ipu_package::TileImage> tiles);

// "{binding}@{tile}:{address:#x}={value}" for the first 16 slices of the
// input then output bindings (leaving out "runtime-completion"), joined by ", ".
std::string host_source_summary(ipu_driver::Device& device, const ipu_package::Application& application);

// "generated host call {}: {}; supervisor states: {}; device outputs: {}".
RuntimeError generated_call_error(ipu_driver::Device& device, const ipu_package::Application& application,
                                  const ipu_package::HostCall& call, const ipu_driver::DriverError& error);

}  // namespace ipu_runtime
