// Faults: the emulated card's fault switches, one per failure case the driver
// must handle (see PROTOCOL.md). Tests set them on `EmulatedCard::faults()`.
#pragma once

#include <cstdint>
#include <map>
#include <set>

namespace emulated_card {

struct Faults {
  int open_error = 0;           // errno of opening the device file
  int map_error = 0;            // errno of mapping the register window
  int anonymous_map_error = 0;  // errno of anonymous host memory
  int signal_error = 0;         // errno of blocking signals
  std::map<unsigned long, int> ioctl_errors;  // request number → errno
  bool reject_mailbox = false;                 // mailbox answers without the reset tag
  std::map<std::uint32_t, std::uint32_t> stuck_marks;  // HSP register → value every read returns
  bool autoloader_stuck = false;                       // the autoloader stays busy
  std::set<std::uint16_t> tiles_never_complete;        // debug instructions stay busy
  std::set<std::uint16_t> tiles_never_stop;            // stop requests never take effect
  std::map<std::uint16_t, std::uint32_t> debug_status_errors;  // tile → error code 1..7
};

}  // namespace emulated_card
