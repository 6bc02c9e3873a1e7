// Replays arbitrary bytes as a device configuration image on an emulated card:
// every input either replays or is refused with a DriverError.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "emulated_card/card.hpp"
#include "ipu_common/log.hpp"
#include "ipu_driver/device.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ipu_driver::Device* device = [] {
    ipu_common::log::configure_stdout(ipu_common::log::Filter::parse("off"), ipu_common::log::Format::Text,
                                      false);
    auto card = std::make_shared<emulated_card::EmulatedCard>();
    return new ipu_driver::Device(ipu_driver::Device::open(card, "/dev/ipu0"));
  }();
  try {
    device->replay_configuration(std::span<const std::uint8_t>(data, size));
  } catch (const ipu_driver::DriverError&) {
  }
  return 0;
}
