// Faults: the emulated card's fault switches, one per failure case the driver
// must handle (see PROTOCOL.md). Tests set them on `EmulatedCard::faults()`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace emulated_card {

// A host call hand-over the device never acknowledges.
struct StalledHandOver {
  std::string call;
  std::uint32_t invocation = 0;
  std::uint32_t phase = 0;  // hand-over index within the invocation, from 0
};

struct Faults {
  int open_error = 0;                                          // errno of opening the device file
  int map_error = 0;                                           // errno of mapping the register window
  int anonymous_map_error = 0;                                 // errno of anonymous host memory
  int signal_error = 0;                                        // errno of blocking signals
  std::map<unsigned long, int> ioctl_errors;                   // request number → errno
  bool reject_mailbox = false;                                 // mailbox answers without the reset tag
  std::map<std::uint32_t, std::uint32_t> stuck_marks;          // HSP register → value every read returns
  bool autoloader_stuck = false;                               // the autoloader stays busy
  std::set<std::uint16_t> tiles_never_complete;                // debug instructions stay busy
  std::set<std::uint16_t> tiles_never_stop;                    // stop requests never take effect
  std::map<std::uint16_t, std::uint32_t> debug_status_errors;  // tile → error code 1..7
  std::optional<StalledHandOver> stalled_hand_over;            // that call phase is never acknowledged
  bool stall_page_rendezvous = false;                          // the attach rendezvous is never acknowledged
  bool stall_final_acknowledgement = false;                    // the final acknowledgement is never taken
};

}  // namespace emulated_card
