// The host runner: executes a packaged application on the device. It blocks
// signals, opens and configures the device, loads the tile images, applies
// the package's register writes, starts the host exchange session, runs
// "initialize" once with the resident weights and "graph" once per
// invocation, checks after the last invocation that the device finished and
// stored its completion word, and returns the outputs of every invocation.
//
// Host input: the input bytes of every invocation in turn (each block the
// input bindings back to back, each occupying its extent), then the weights.
// Output: the "graph" call's output bytes of every invocation in turn.
//
// Errors: ipu_driver::DriverError from the driver steps as they are, and
// RuntimeError with the runner's own texts. The run program calls it; the
// backend (real Linux calls or an emulated card) is the caller's choice.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_driver/backend.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_package/application.hpp"
#include "ipu_runtime/host_runner/host_run_options.hpp"

namespace ipu_runtime {

// Device runs through the real Linux backend.
std::vector<std::uint8_t> run_host_with_options(const ipu_package::Application& application,
                                                std::span<const std::uint8_t> bootloader_elf,
                                                std::span<const std::uint8_t> configuration_image,
                                                std::string_view device_path,
                                                std::span<const std::uint8_t> host_input,
                                                const HostRunOptions& options);
// Device runs through the given backend.
std::vector<std::uint8_t> run_host_with_options(
    std::shared_ptr<ipu_driver::DeviceBackend> backend, const ipu_package::Application& application,
    std::span<const std::uint8_t> bootloader_elf, std::span<const std::uint8_t> configuration_image,
    std::string_view device_path, std::span<const std::uint8_t> host_input, const HostRunOptions& options);
std::vector<std::uint8_t> run_host_impl(
    std::shared_ptr<ipu_driver::DeviceBackend> backend, const ipu_package::Application& application,
    std::span<const std::uint8_t> bootloader_elf, std::span<const std::uint8_t> configuration_image,
    std::string_view device_path, std::span<const std::uint8_t> host_input, const HostRunOptions& options);

// The leading bytes a call reads (largest host offset + length of its
// transfers); "host input is shorter than generated call range".
std::span<const std::uint8_t> call_input(const std::vector<ipu_package::HostTransfer>& transfers,
                                         std::span<const std::uint8_t> bytes);

// The sum of the bindings' extents; "host binding size overflow",
// "binding set size overflow".
std::uint64_t bindings_size(const std::vector<ipu_package::Binding>& bindings);

// The final acknowledgements (at most two, 1 s each) after the last "graph"
// invocation; "application has no runtime completion binding", "host graph
// did not consume its final acknowledgement".
void finish_host_graph(ipu_driver::Device& device, const std::vector<ipu_package::Binding>& outputs);

// Whether the tile's supervisor sits at its completion trap (state 3); a
// time-out of the read counts as not reached.
bool completion_reached(ipu_driver::Device& device, std::uint16_t physical_tile);

// Waits up to 1 s for completion and checks the completion word is 1.
void verify_runtime_completion(ipu_driver::Device& device, const ipu_package::Application& application);

}  // namespace ipu_runtime
