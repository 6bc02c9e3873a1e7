// A small application for the host runner tests: 64 tiles, three of them
// holding two input bindings, a pooled output, the completion binding and
// weights on two tiles, planned with the driver's test host exchange planner;
// and an emulated card whose compute turns each input slice into its output
// slice. Used by the host runner's tests and the run program's.
#pragma once

#include <memory>
#include <vector>

#include "emulated_card/card.hpp"
#include "emulated_card/device_program.hpp"
#include "emulated_card/stand_in_files.hpp"
#include "ipu_driver_testing/application_fixture.hpp"
#include "ipu_runtime/host_runner/host_runner.hpp"

namespace ipu_runtime::testing {

using ipu_package::Binding;
using ipu_package::HostSlice;

inline constexpr std::uint32_t kCompletionAddress = 0xA0000;

inline ipu_package::Application runner_application(std::uint32_t invocations) {
  // The loader takes whole batches of 64 tiles: physical tiles 1, 3, ..., 127.
  auto app = ipu_driver::testing::tiled_application(64);
  for (auto& tile : app.tiles) tile.third_loader_word = kCompletionAddress;
  app.inputs = {
      Binding{"image", "f16", {}, {HostSlice{0, 100, 1, 0x70000}, HostSlice{100, 10000, 3, 0x70000}}},
      Binding{"mask", "u32", {}, {HostSlice{0, 4096, 5, 0x80000}}}};
  app.outputs = {
      Binding{"pooled", "f16", {}, {HostSlice{0, 100, 1, 0x90000}, HostSlice{100, 10000, 3, 0x90000}}},
      Binding{"runtime-completion", "u32", {}, {HostSlice{0, 16, 5, kCompletionAddress}}}};
  app.weights = {Binding{"w", "f16", {}, {HostSlice{0, 5000, 1, 0xB0000}, HostSlice{5000, 8, 5, 0xB0000}}}};
  app.host_exchange = ipu_driver::testing::plan_exchange(app, invocations);
  return app;
}

inline std::vector<std::uint8_t> pattern(std::size_t length, std::uint32_t seed) {
  std::vector<std::uint8_t> out(length);
  for (std::size_t i = 0; i < length; ++i) out[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + i / 253);
  return out;
}

// The tiles' compute for "graph": every "pooled" slice gets the bytes of the
// paired "image" slice plus the invocation number.
inline void hand_program_to(emulated_card::EmulatedCard& card, const ipu_package::Application& app) {
  auto program = emulated_card::DeviceProgram::from_application(app);
  program.compute = [&app](emulated_card::EmulatedCard& c, const emulated_card::DeviceCall& call,
                           std::uint32_t invocation) {
    if (call.name != "graph") return;
    for (std::size_t s = 0; s < app.outputs[0].slices.size(); ++s) {
      const auto& in = app.inputs[0].slices[s];
      const auto& out = app.outputs[0].slices[s];
      std::vector<std::uint8_t> bytes(in.length);
      c.tile(static_cast<std::uint16_t>(in.physical_tile)).memory.read(in.tile_address, bytes);
      for (auto& byte : bytes) byte = static_cast<std::uint8_t>(byte + invocation);
      c.tile(static_cast<std::uint16_t>(out.physical_tile)).memory.write(out.tile_address, bytes);
    }
  };
  card.set_device_program(std::move(program));
}

inline std::vector<std::uint8_t> run_on(const std::shared_ptr<emulated_card::EmulatedCard>& card,
                                        const ipu_package::Application& app,
                                        std::span<const std::uint8_t> input,
                                        const HostRunOptions& options = {}) {
  const auto bootloader = emulated_card::stand_in_bootloader_elf();
  const auto configuration = emulated_card::configuration_image({});
  return run_host_with_options(card, app, bootloader, configuration, "/dev/ipu0", input, options);
}

}  // namespace ipu_runtime::testing
