// The device run as the run driver and the MAP-only road call it: the host
// runner over the backend IPU_DEVICE_BACKEND chooses, given the application
// and the device inputs, returning every invocation's output bytes. The
// stages reach the device only through a `DeviceRunner`, so tests stand in
// for it; `device_runner` is the one built into this executable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_package/application.hpp"
#include "ipu_runtime/host_runner/host_run_options.hpp"
#include "marwen/emulated_card_context.hpp"
#include "marwen/environment.hpp"

namespace marwen {

// A device run of an application (the host runner over some backend): the
// output bytes of every invocation.
using DeviceRunner = std::function<std::vector<std::uint8_t>(
    const ipu_package::Application& application, std::span<const std::uint8_t> bootloader,
    std::span<const std::uint8_t> configuration_image, std::string_view device_path,
    std::span<const std::uint8_t> host_input, const ipu_runtime::HostRunOptions& options)>;

// The host runner over the backend IPU_DEVICE_BACKEND chooses (read when the
// device runs): unset, empty or "linux" the kernel driver; "emulated" an
// emulated card at the device path running the application's host exchange,
// told what `card` recorded by then (nothing when `card` is null). `env`
// must outlive the runner.
DeviceRunner device_runner(const Environment& env, std::shared_ptr<const EmulatedCardContext> card);

}  // namespace marwen
