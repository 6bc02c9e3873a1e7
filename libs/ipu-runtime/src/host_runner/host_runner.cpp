// The device run: load, start the session, run the calls, check completion.
#include "ipu_runtime/host_runner/host_runner.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <optional>

#include "ipu_common/checked.hpp"
#include "ipu_common/fatal.hpp"
#include "ipu_common/log.hpp"
#include "ipu_driver/host_session.hpp"
#include "ipu_driver/loader.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/host_runner/tile_diagnostics.hpp"

namespace ipu_runtime {
namespace {

namespace log = ipu_common::log;
using ipu_driver::Device;
using ipu_driver::DriverError;
using ipu_driver::HostSession;
using ipu_package::Application;
using ipu_package::HostCall;

constexpr std::string_view kTarget = "ipu_runtime";

// Returns the first call with the name, or nullptr; run_initialize treats a missing call as
// optional, while run_host_impl fails on a missing graph.
const HostCall* find_call(const Application& application, std::string_view name) {
  for (const auto& call : application.host_exchange.calls) {
    if (call.name == name) return &call;
  }
  return nullptr;
}

// Fractional milliseconds since start on the backend's clock, for the log.
double elapsed_ms(Device& device, ipu_driver::DeviceBackend::Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(device.backend().now() - start).count();
}

// The session's jitter: none when the maximum is zero; the maximum saturates
// at the largest delay a duration holds.
std::optional<ipu_driver::HostWriteJitter> session_jitter(const HostWriteJitterSetting& setting) {
  // Logged whenever a setting exists, even when a zero maximum then turns jitter off.
  log::info(kTarget, "enabling host acknowledgement jitter",
            {{"seed", setting.seed}, {"max_delay_us", setting.max_delay_us}});
  if (setting.max_delay_us == 0) return std::nullopt;
  // Caps the microseconds so that converting the delay to nanoseconds cannot overflow: the int64
  // maximum divided by 1000 is 9223372036854775.
  constexpr auto kMaxMicros = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1000);
  const auto micros = std::min(setting.max_delay_us, kMaxMicros);
  return ipu_driver::HostWriteJitter{setting.seed,
                                     std::chrono::microseconds(static_cast<std::int64_t>(micros))};
}

// A failed startup rendezvous becomes a RuntimeError with tile diagnostics read at the moment of
// failure; the driver error keeps only its display text.
void start_session(HostSession& session, Device& device, const Application& application) {
  try {
    session.start();
  } catch (const DriverError& error) {
    fail("generated host startup rendezvous: {}; supervisor states: {}; device outputs: {}", error.display(),
         supervisor_state_summary(device, application.tiles), host_source_summary(device, application));
  }
}

// Only the invocation is wrapped; callers run collect outside this handler.
void invoke(HostSession& session, Device& device, const Application& application, const HostCall& call,
            std::span<const std::uint8_t> input) {
  try {
    session.invoke_streaming_deferred(call.name, input);
  } catch (const DriverError& error) {
    throw generated_call_error(device, application, call, error);
  }
}

// The host input's layout: B bytes per invocation, R resident bytes.
struct InputLayout {
  // Taken from the graph call's invocation count.
  std::uint64_t invocations = 0;
  // Sum of the input bindings' extents.
  std::uint64_t per_invocation = 0;
  // Sum of the weight bindings' extents; these bytes follow all invocation blocks.
  std::uint64_t resident = 0;
};

// The host input must be exactly invocations × per_invocation + resident bytes: 4 invocations of
// 64 bytes with 1000 resident need 1256 bytes, and 1255 or 1257 fail. Overflow in either step has
// its own error.
InputLayout check_input_size(const Application& application, const HostCall& graph, std::size_t length) {
  InputLayout layout{graph.invocations, bindings_size(application.inputs),
                     bindings_size(application.weights)};
  const auto batched = ipu_common::checked_mul(layout.invocations, layout.per_invocation);
  if (!batched) fail("batched host input size overflow");
  const auto total = ipu_common::checked_add(*batched, layout.resident);
  if (!total) fail("host input size overflow");
  if (*total != length) {
    fail("application expects {} input bytes ({} invocations of {} bytes, {} resident), got {}", *total,
         layout.invocations, layout.per_invocation, layout.resident, length);
  }
  return layout;
}

void run_initialize(HostSession& session, Device& device, const Application& application,
                    std::span<const std::uint8_t> resident) {
  const auto* call = find_call(application, "initialize");
  // Without initialize the resident bytes are never sent, though they still count in the size
  // check.
  if (call == nullptr) return;
  const auto start = device.backend().now();
  // Only the leading bytes its transfers reach are passed; call_input fails if the resident part
  // is shorter.
  invoke(session, device, application, *call, call_input(call->input_transfers, resident));
  (void)session.collect(*call);
  log::info(
      kTarget, "completed generated host call",
      {{"call", call->name}, {"input_bytes", resident.size()}, {"elapsed_ms", elapsed_ms(device, start)}});
}

std::vector<std::uint8_t> run_graph(HostSession& session, Device& device, const Application& application,
                                    const HostCall& graph, const InputLayout& layout,
                                    std::span<const std::uint8_t> host_input) {
  // Each invocation contributes exactly output_size bytes, so the result holds invocations ×
  // output_size bytes.
  const auto output_size = ipu_driver::host_bytes_size(graph.output_transfers);
  std::vector<std::uint8_t> outputs;
  outputs.reserve(layout.invocations * output_size);
  for (std::uint64_t i = 0; i < layout.invocations; ++i) {
    const auto start = device.backend().now();
    // Block i starts at i × per_invocation; check_input_size has already ensured that every block
    // lies inside host_input.
    const auto block = host_input.subspan(i * layout.per_invocation, layout.per_invocation);
    invoke(session, device, application, graph, call_input(graph.input_transfers, block));
    // The completion handshake runs before the last collect, so the final outputs are read only
    // after the device has finished and stored its completion word.
    if (i + 1 == layout.invocations) {
      finish_host_graph(device, application.outputs);
      verify_runtime_completion(device, application);
    }
    const auto collected = session.collect(graph);
    // A short collection ends the process through fatal rather than throwing; bytes beyond
    // output_size are dropped.
    if (collected.size() < output_size) {
      ipu_common::fatal("collected output is shorter than the call's output size");
    }
    outputs.insert(outputs.end(), collected.begin(),
                   collected.begin() + static_cast<std::ptrdiff_t>(output_size));
    log::info(kTarget, "completed generated host call",
              {{"call", graph.name},
               {"invocation", i},
               {"input_bytes", layout.per_invocation},
               {"output_bytes", output_size},
               {"elapsed_ms", elapsed_ms(device, start)}});
  }
  return outputs;
}

}  // namespace

// Transfers reaching 48 bytes over a 64-byte block yield its first 48 bytes; a 40-byte block
// throws.
std::span<const std::uint8_t> call_input(const std::vector<ipu_package::HostTransfer>& transfers,
                                         std::span<const std::uint8_t> bytes) {
  const auto size = ipu_driver::host_bytes_size(transfers);
  if (bytes.size() < size) fail("host input is shorter than generated call range");
  return bytes.first(size);
}

// A binding's extent is the end of its furthest slice, not the sum of its slice lengths: slices at
// offset 0 length 16 and offset 32 length 8 give 40. A binding without slices adds 0.
std::uint64_t bindings_size(const std::vector<ipu_package::Binding>& bindings) {
  std::uint64_t total = 0;
  for (const auto& binding : bindings) {
    std::uint64_t extent = 0;
    for (const auto& slice : binding.slices) {
      const auto end = ipu_common::checked_add(slice.host_offset, slice.length);
      if (!end) fail("host binding size overflow");
      extent = std::max(extent, *end);
    }
    const auto sum = ipu_common::checked_add(total, extent);
    if (!sum) fail("binding set size overflow");
    total = *sum;
  }
  return total;
}

std::vector<std::uint8_t> run_host_with_options(const Application& application,
                                                std::span<const std::uint8_t> bootloader_elf,
                                                std::span<const std::uint8_t> configuration_image,
                                                std::string_view device_path,
                                                std::span<const std::uint8_t> host_input,
                                                const HostRunOptions& options) {
  return run_host_impl(ipu_driver::linux_backend(), application, bootloader_elf, configuration_image,
                       device_path, host_input, options);
}

std::vector<std::uint8_t> run_host_with_options(
    std::shared_ptr<ipu_driver::DeviceBackend> backend, const Application& application,
    std::span<const std::uint8_t> bootloader_elf, std::span<const std::uint8_t> configuration_image,
    std::string_view device_path, std::span<const std::uint8_t> host_input, const HostRunOptions& options) {
  return run_host_impl(std::move(backend), application, bootloader_elf, configuration_image, device_path,
                       host_input, options);
}

std::vector<std::uint8_t> run_host_impl(
    std::shared_ptr<ipu_driver::DeviceBackend> backend, const Application& application,
    std::span<const std::uint8_t> bootloader_elf, std::span<const std::uint8_t> configuration_image,
    std::string_view device_path, std::span<const std::uint8_t> host_input, const HostRunOptions& options) {
  // Checked before any device step, so an application without calls fails without opening the
  // device.
  if (application.host_exchange.calls.empty()) fail("application has no generated host graph call");
  ipu_driver::block_device_interrupt_signals(*backend);
  auto device = Device::open(std::move(backend), device_path);
  device.initialize();
  device.replay_configuration(configuration_image);
  {
    ipu_driver::Loader loader(device, bootloader_elf);
    loader.load(application, application.host_exchange.final_mark);
  }
  // The package's register writes follow loading and come before the session starts.
  for (const auto& write : application.config_writes) device.write_config(write.address, write.value);

  // Declared after the device, so it is released first on every way out.
  HostSession session(device, application.host_exchange);
  // Jitter is set before the session starts.
  if (options.jitter) session.set_jitter(session_jitter(*options.jitter));
  start_session(session, device, application);

  const auto* graph = find_call(application, "graph");
  // The graph call is looked up only after the session has started, so a missing graph fails after
  // device setup.
  if (graph == nullptr) fail("application has no generated graph call");
  const auto layout = check_input_size(application, *graph, host_input.size());
  // The resident bytes are everything after the invocation blocks.
  run_initialize(session, device, application,
                 host_input.subspan(layout.invocations * layout.per_invocation));
  auto outputs = run_graph(session, device, application, *graph, layout, host_input);

  // Checked first because each summary reads tile state from the device, which is skipped when
  // debug logging is off for this target.
  if (log::enabled(log::Level::Debug, kTarget)) {
    log::debug(kTarget, "host exchange supervisor states",
               {{"states", supervisor_state_summary(device, application.tiles)}});
    log::debug(kTarget, "host exchange device sources",
               {{"sources", host_source_summary(device, application)}});
  }
  return outputs;
}

}  // namespace ipu_runtime
