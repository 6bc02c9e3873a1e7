// The run's choice of device backend, from the value of IPU_DEVICE_BACKEND
// (read by the run program): the real Linux backend or an emulated card.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "ipu_driver/backend.hpp"

namespace emulated_card {

inline constexpr std::string_view kBackendVariable = "IPU_DEVICE_BACKEND";

// Unset, empty or "linux": the real backend; "emulated": a fresh emulated card
// answering at `device_path`. Any other value is DriverError Invalid
// "IPU_DEVICE_BACKEND must be \"linux\" or \"emulated\", not \"{value}\"".
std::shared_ptr<ipu_driver::DeviceBackend> select_backend(std::optional<std::string_view> setting,
                                                          std::string_view device_path);

}  // namespace emulated_card
