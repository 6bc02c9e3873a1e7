// The completion checks after the last "graph" invocation: the host's final
// acknowledgements and the completion word of the "runtime-completion" tile.
#include <fmt/format.h>

#include <chrono>

#include "ipu_driver/registers.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/host_runner/host_runner.hpp"
#include "ipu_runtime/host_runner/tile_diagnostics.hpp"

namespace ipu_runtime {
namespace {

using ipu_driver::Device;
using ipu_driver::DriverError;

constexpr auto kAcknowledgementTimeout = std::chrono::seconds(1);
constexpr auto kCompletionTimeout = std::chrono::seconds(1);
// Both waits poll at this interval against the backend's clock, so an emulated backend decides how
// much time passes.
constexpr auto kPollInterval = std::chrono::microseconds(100);

// Only the first slice of the first binding named runtime-completion that has slices is used; its
// tile and address locate the completion word.
const ipu_package::HostSlice& completion_slice(const std::vector<ipu_package::Binding>& outputs) {
  for (const auto& binding : outputs) {
    if (binding.name == kCompletionBinding && !binding.slices.empty()) return binding.slices.front();
  }
  fail("application has no runtime completion binding");
}

std::uint16_t tile_number(const ipu_package::HostSlice& slice) {
  return narrow<std::uint16_t>(slice.physical_tile);
}

// One acknowledgement: writes 1 to 0x3030 and waits up to 1 s for completion
// or for the device to consume it (the register reads 0). True when
// completion was reached.
bool acknowledge(Device& device, std::uint16_t tile) {
  device.write_sync_mark(ipu_driver::kHspSync2, 1);
  const auto deadline = device.backend().now() + kAcknowledgementTimeout;
  for (;;) {
    // Completion is tested before the register, so when the device has both finished and consumed
    // the write the result is true.
    if (completion_reached(device, tile)) return true;
    if (device.read_config(ipu_driver::kHspSync2) == 0) return false;
    // The deadline is tested after both checks, so one last check always runs before the time-out
    // error.
    if (device.backend().now() >= deadline) fail("host graph did not consume its final acknowledgement");
    device.backend().sleep_for(kPollInterval);
  }
}

std::string debug_register(Device& device, std::uint32_t offset) {
  try {
    return fmt::format("Ok({})", device.read_config(offset));
  } catch (const DriverError& error) {
    return fmt::format("Err({})", error.debug());
  }
}

}  // namespace

// State 3 of context 0 is taken as the completion trap; only a driver Timeout maps to false, and
// every other driver error propagates.
bool completion_reached(Device& device, std::uint16_t physical_tile) {
  try {
    return device.tile_context_state(physical_tile, 0) == 3;
  } catch (const DriverError& error) {
    if (error.kind() == DriverError::Kind::Timeout) return false;
    throw;
  }
}

void finish_host_graph(Device& device, const std::vector<ipu_package::Binding>& outputs) {
  // Up to two acknowledgements, each preceded by a completion check. A consumed second
  // acknowledgement without completion still returns normally and leaves the failure to
  // verify_runtime_completion.
  const auto tile = tile_number(completion_slice(outputs));
  if (completion_reached(device, tile)) return;
  if (acknowledge(device, tile)) return;
  if (completion_reached(device, tile)) return;
  acknowledge(device, tile);
}

void verify_runtime_completion(Device& device, const ipu_package::Application& application) {
  const auto& slice = completion_slice(application.outputs);
  const auto tile = tile_number(slice);
  const auto deadline = device.backend().now() + kCompletionTimeout;
  for (;;) {
    if (completion_reached(device, tile)) {
      // The completion word must read exactly 1; reaching the trap with any other value fails at
      // once instead of waiting on.
      if (device.read_tile_word(tile, slice.tile_address) == 1) return;
      fail("host graph reached its completion trap before storing completion");
    }
    // The deadline is tested after the completion check, so one last check runs even when the wait
    // has already expired.
    if (device.backend().now() >= deadline) break;
    device.backend().sleep_for(kPollInterval);
  }
  // Register reads for the message go through debug_register, so a failing read shows as Err text
  // instead of replacing this error.
  const auto gs1 = debug_register(device, ipu_driver::kHspSync1);
  const auto gs2 = debug_register(device, ipu_driver::kHspSync2);
  fail("host graph did not complete; HSP GS1={} GS2={}; supervisor states: {}; device outputs: {}", gs1, gs2,
       supervisor_state_summary(device, application.tiles), host_source_summary(device, application));
}

}  // namespace ipu_runtime
