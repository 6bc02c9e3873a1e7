#include "ipu_driver/exchange_buffer_guard.hpp"

#include "ipu_driver/registers.hpp"

namespace ipu_driver {

ExchangeBufferGuard::ExchangeBufferGuard(Device& device)
    : device_(device), control_(device.read_config(kTileLoadControl)) {
  for (std::uint32_t offset : kExchangeBufferRegisters) device_.write_config(offset, kExchangeBufferOverride);
  device_.write_config(kTileLoadControl, control_ & kTileLoadControlMask);
  (void)device_.read_config(kTileLoadControl);
}

ExchangeBufferGuard::~ExchangeBufferGuard() {
  try {
    restore_all();
  } catch (...) {
    // The registers are fixed, valid offsets: nothing can fail here that a
    // caller could act on while unwinding.
  }
}

void ExchangeBufferGuard::restore_all() {
  for (std::size_t i = 0; i < kExchangeBufferRegisters.size(); ++i) {
    device_.write_config(kExchangeBufferRegisters[i], restore_value(i));
  }
  device_.write_config(kTileLoadControl, control_);
  (void)device_.read_config(kTileLoadControl);
}

}  // namespace ipu_driver
