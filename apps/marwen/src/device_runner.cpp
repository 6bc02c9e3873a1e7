// The device runner built into this executable: the backend choice and, on
// an emulated card, what the card needs beyond the host runner.
#include "marwen/device_runner.hpp"

#include <string>
#include <utility>

#include "emulated_card/backend_choice.hpp"
#include "emulated_card/card.hpp"
#include "emulated_card/device_execution.hpp"
#include "emulated_card/device_program.hpp"
#include "ipu_common/log.hpp"
#include "ipu_runtime/host_runner/host_runner.hpp"

namespace marwen {
namespace {

constexpr std::string_view kTarget = "marwen";

}  // namespace

DeviceRunner device_runner(const Environment& env, std::shared_ptr<const EmulatedCardContext> context) {
  return [&env, context = std::move(context)](
             const ipu_package::Application& application, std::span<const std::uint8_t> bootloader,
             std::span<const std::uint8_t> configuration, std::string_view device_path,
             std::span<const std::uint8_t> host_input, const ipu_runtime::HostRunOptions& options) {
    const auto setting = env.raw(emulated_card::kBackendVariable);
    auto backend = emulated_card::select_backend(setting, device_path);
    auto card = std::dynamic_pointer_cast<emulated_card::EmulatedCard>(backend);
    if (card) {
      // The emulated card runs what it loads: its tiles execute between the
      // host phases of every call. The attention wrappers are built without
      // the attention shape their codelets were built with; the context
      // tells the card the shape the codelet build recorded.
      if (context) context->configure(*card);
      auto program = emulated_card::DeviceProgram::from_application(application);
      emulated_card::run_loaded_tiles(program);
      card->set_device_program(std::move(program));
    }
    try {
      return ipu_runtime::run_host_with_options(std::move(backend), application, bootloader, configuration,
                                                device_path, host_input, options);
    } catch (...) {
      // The driver only sees a wait time out; what the card refused says why.
      if (card)
        for (const std::string& refusal : card->protocol_errors())
          ipu_common::log::warn(kTarget, "emulated card refused the run", {{"reason", refusal}});
      throw;
    }
  };
}

}  // namespace marwen
