// ExchangeBufferGuard: overrides the card's exchange buffer registers while the
// loader streams tile images, and puts them back to their run values when the
// load ends, whichever way it ends (restore_all, and again on release).
#pragma once

#include <array>
#include <cstdint>

#include "ipu_driver/device.hpp"

namespace ipu_driver {

// The sixteen exchange buffer registers in the order they are written, and
// the value each is restored to.
inline constexpr std::array<std::uint32_t, 16> kExchangeBufferRegisters{
    0x5404,  0x5804,  0x5C04,  0x6004,  0x6404,  0x6804,  0x6C04,  0x7004,
    0x1B804, 0x1BC04, 0x1C004, 0x1C404, 0x1C804, 0x1CC04, 0x1D004, 0x1D404};
inline constexpr std::uint32_t kExchangeBufferOverride = 0x07FFFFFA;
inline constexpr std::uint32_t kExchangeBufferRestoreLow = 0x00000002;   // first eight
inline constexpr std::uint32_t kExchangeBufferRestoreHigh = 0x0020820A;  // last eight
inline constexpr std::uint32_t kTileLoadControlMask = 0xFFFFFBFD;        // bits 1 and 10 cleared

class ExchangeBufferGuard {
 public:
  // Remembers 0x2000, writes the override to the sixteen registers and 0x2000
  // with bits 1 and 10 cleared, and reads 0x2000 back once.
  explicit ExchangeBufferGuard(Device& device);
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;
  // Restores again (failures ignored).
  ~ExchangeBufferGuard();

  // Writes the sixteen restore values, then the remembered 0x2000 value, and
  // reads 0x2000 back once.
  void restore_all();

  static constexpr std::uint32_t restore_value(std::size_t index) noexcept {
    return index < 8 ? kExchangeBufferRestoreLow : kExchangeBufferRestoreHigh;
  }
  std::uint32_t remembered_control() const noexcept { return control_; }

 private:
  Device& device_;
  std::uint32_t control_;
};

}  // namespace ipu_driver
