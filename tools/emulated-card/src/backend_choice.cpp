/*
 * Picks the device backend from an optional setting: no setting, an empty one or "linux" gives the
 * Linux backend, "emulated" gives an EmulatedCard that answers only for `device_path`, and any
 * other value throws an invalid-argument driver error naming the setting's variable.
 */
#include "emulated_card/backend_choice.hpp"

#include <fmt/format.h>

#include <string>

#include "emulated_card/card.hpp"
#include "ipu_common/error.hpp"
#include "ipu_driver/error.hpp"

namespace emulated_card {

std::shared_ptr<ipu_driver::DeviceBackend> select_backend(std::optional<std::string_view> setting,
                                                          std::string_view device_path) {
  if (!setting || setting->empty() || *setting == "linux") return ipu_driver::linux_backend();
  if (*setting == "emulated") return std::make_shared<EmulatedCard>(std::string(device_path));
  throw ipu_driver::DriverError::invalid(fmt::format("{} must be \"linux\" or \"emulated\", not {}",
                                                     kBackendVariable, ipu_common::debug_quote(*setting)));
}

}  // namespace emulated_card
