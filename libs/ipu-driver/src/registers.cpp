// Register access, sync marks, the bounded waits and the configuration replay.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "ipu_common/log.hpp"
#include "ipu_driver/device.hpp"
#include "ipu_driver/registers.hpp"
#include "wait.hpp"

namespace ipu_driver {
namespace {

constexpr std::string_view kTarget = "ipu_driver";
constexpr std::uint8_t kImageMagic[8] = {'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
// 8 magic bytes plus a little-endian 32-bit write count; each write then takes 8 bytes, offset and
// value.
constexpr std::size_t kImageHeaderSize = 12;

std::uint32_t read_le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 | std::uint32_t{bytes[at + 2]} << 16 |
         std::uint32_t{bytes[at + 3]} << 24;
}

// Only the two HSP sync registers count; writes to them follow the mark rules instead of plain
// configuration.
bool is_sync_register(std::uint32_t offset) { return offset == kHspSync1 || offset == kHspSync2; }

}  // namespace

// Offsets must be 4-byte aligned and at most kLastRegisterOffset, e.g. 0x6 and anything past the
// last register are refused.
void check_config_offset(std::uint32_t offset) {
  if (offset % 4 != 0 || offset > kLastRegisterOffset) {
    throw DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset));
  }
}

// Checked accessors; load and store skip the check and are used where offsets are already known
// good.
std::uint32_t Device::read_config(std::uint32_t offset) {
  check_config_offset(offset);
  return load(offset);
}

void Device::write_config(std::uint32_t offset, std::uint32_t value) {
  check_config_offset(offset);
  store(offset, value);
}

// Marks fit in 16 bits and go only to the sync registers; the read after the store completes the
// write before the caller goes on to wait.
void Device::write_sync_mark(std::uint32_t sync_register, std::uint32_t value) {
  if (value > 0xFFFF) throw DriverError::invalid("HSP mark out of range");
  if (!is_sync_register(sync_register)) {
    throw DriverError::invalid(
        fmt::format("0x{:x} is not an HSP synchronization control register", sync_register));
  }
  store(sync_register, value);
  (void)load(sync_register);
}

void Device::set_mark(std::uint32_t value) { write_sync_mark(kHspSync1, value); }

// Polls the low 16 bits of the register until they equal expected, sleeping kPollInterval between
// reads. The deadline is checked after each read, so even a zero timeout reads once.
void Device::wait_mark(std::uint32_t sync_register, std::uint32_t expected,
                       std::chrono::nanoseconds timeout) {
  const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  ipu_common::log::trace(kTarget, "waiting for HSP mark",
                         {{"register", fmt::format("0x{:x}", sync_register)},
                          {"expected", expected},
                          {"timeout_ms", static_cast<std::int64_t>(timeout_ms)}});
  const auto deadline = deadline_after(*backend_, timeout);
  for (;;) {
    const std::uint32_t observed = read_config(sync_register) & 0xFFFF;
    if (observed == expected) {
      ipu_common::log::trace(kTarget, "observed HSP mark",
                             {{"register", fmt::format("0x{:x}", sync_register)}, {"observed", observed}});
      return;
    }
    if (backend_->now() >= deadline) {
      throw DriverError::timeout(
          fmt::format("HSP register 0x{:x}: expected {}, observed {}", sync_register, expected, observed));
    }
    backend_->sleep_for(kPollInterval);
  }
}

// Polls the busy bit of the autoloader control register until it clears or kAutoloaderTimeout
// passes.
void Device::wait_autoloader() {
  const auto deadline = deadline_after(*backend_, kAutoloaderTimeout);
  while ((load(kAutoloaderControl) & kAutoloaderBusy) != 0) {
    if (backend_->now() >= deadline) throw DriverError::timeout("hardware autoloader");
    backend_->sleep_for(kPollInterval);
  }
}

// Writes 0 and checks the low 16 bits read back as 0.
void Device::clear_sync_register(std::uint32_t sync_register) {
  store(sync_register, 0);
  const std::uint32_t observed = load(sync_register) & 0xFFFF;
  if (observed != 0) {
    throw DriverError::invalid(
        fmt::format("HSP register 0x{:x} did not clear: observed {}", sync_register, observed));
  }
}

// Replays every recorded register write except those to the sync registers, then clears both sync
// registers so no captured mark survives. A count of 3 needs an image of exactly 36 bytes.
void Device::replay_configuration(std::span<const std::uint8_t> image) {
  if (image.size() < kImageHeaderSize || std::memcmp(image.data(), kImageMagic, sizeof kImageMagic) != 0) {
    throw DriverError::invalid("bad configuration image");
  }
  const std::uint32_t count = read_le32(image, 8);
  ipu_common::log::info(kTarget, "replaying device configuration", {{"register_writes", count}});
  // 12 + 8 × count computed in 64 bits: a count near 2^32 cannot wrap.
  if (image.size() != kImageHeaderSize + 8 * std::uint64_t{count}) {
    throw DriverError::invalid("bad configuration image size");
  }
  std::uint64_t skipped = 0;
  // Each write goes through write_config, so a bad offset stops the replay after the earlier
  // writes have taken effect.
  for (std::size_t at = kImageHeaderSize; at < image.size(); at += 8) {
    const std::uint32_t offset = read_le32(image, at);
    const std::uint32_t value = read_le32(image, at + 4);
    if (is_sync_register(offset)) {
      ++skipped;
      continue;
    }
    write_config(offset, value);
  }
  clear_sync_register(kHspSync1);
  clear_sync_register(kHspSync2);
  ipu_common::log::debug(kTarget, "discarded captured HSP protocol writes",
                         {{"skipped_host_sync_writes", skipped}});
}

}  // namespace ipu_driver
