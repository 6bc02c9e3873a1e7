// The accelerator's register window offsets, the kernel driver's ioctl request
// numbers and the device time-outs the driver relies on. Used by `Device`, the
// bootloader loader and the host exchange session.
#pragma once

#include <chrono>
#include <cstdint>

namespace ipu_driver {

// Register window: 0x80000 bytes; a register is a 32-bit word at a 4-aligned
// offset 0..=0x7FFFC.
inline constexpr std::uint32_t kRegisterWindowSize = 0x80000;
inline constexpr std::uint32_t kLastRegisterOffset = kRegisterWindowSize - 4;

inline constexpr std::uint32_t kTileLoadControl = 0x2000;    // bits 0x402 cleared while tiles load
inline constexpr std::uint32_t kAutoloaderControl = 0x2068;  // bit 0x100 set while busy
inline constexpr std::uint32_t kAutoloaderBusy = 0x100;
inline constexpr std::uint32_t kAutoloaderDescriptor = 0x206C;
inline constexpr std::uint32_t kAutoloaderData = 0x2070;
inline constexpr std::uint32_t kHspSync1 = 0x302C;  // "GS1": loader batch mark, startup mark
inline constexpr std::uint32_t kHspSync2 = 0x3030;  // "GS2": host acknowledgement
inline constexpr std::uint32_t kHostBufferControl = 0x3044;
inline constexpr std::uint32_t kHostBufferControlValue = 0x800;

// Per-tile debug blocks: 64 bytes each from 0x30000, physical tiles 0..=5119.
inline constexpr std::uint32_t kTileDebugBase = 0x30000;
inline constexpr std::uint32_t kTileDebugStride = 64;
inline constexpr std::uint32_t kLastDebugTile = 5119;
inline constexpr std::uint32_t kTileContextStates = 0x00;
inline constexpr std::uint32_t kTileStopRequests = 0x04;
inline constexpr std::uint32_t kTileDebugInstruction = 0x0C;
inline constexpr std::uint32_t kTileDebugContext = 0x10;
inline constexpr std::uint32_t kTileResume = 0x18;
inline constexpr std::uint32_t kTileDebugData = 0x1C;
inline constexpr std::uint32_t kTileDebugStatus = 0x20;
inline constexpr std::uint32_t kTileDebugControl = 0x24;
inline constexpr std::uint32_t kTileDebugBusy = 0x8;       // status bit 3
inline constexpr std::uint32_t kTileDebugErrorMask = 0x7;  // status bits 0-2
inline constexpr std::uint32_t kTileDebugControlValue = 6;

// ioctl requests of the kernel driver.
inline constexpr unsigned long kIoctlAttach = 0xC008ED0A;
inline constexpr unsigned long kIoctlSetId = 0xC008ED0E;
inline constexpr unsigned long kIoctlStopMonitoring = 0xED22;
inline constexpr unsigned long kIoctlMailbox = 0xC008ED1F;
inline constexpr unsigned long kIoctlStartMonitoring = 0xED23;
inline constexpr unsigned long kIoctlAccumulateErrors = 0xED24;
inline constexpr unsigned long kIoctlNotifyReset = 0x4004ED2D;
inline constexpr unsigned long kIoctlSetSecondaryId = 0x4008ED2F;
inline constexpr unsigned long kIoctlAttachBuffer = 0xC008ED0B;
inline constexpr unsigned long kIoctlDetachBuffer = 0xC008ED0C;
inline constexpr unsigned long kIoctlDetachAllBuffers = 0xED12;

// ICU mailbox: the reset request and the accepted response tag (upper 16 bits
// of response word 0).
inline constexpr std::uint32_t kIcuResetRequest = 0x4078020E;
inline constexpr std::uint32_t kIcuResetResponseTag = 0x4078;

// The argument records of the pointer-taking requests, as the kernel driver
// lays them out.
struct MailboxTransaction {
  std::uint64_t request_address;
  std::uint64_t response_address;
};
struct HostBufferAttach {
  std::uint32_t id;
  std::uint32_t size;
  std::uint64_t address;
};
static_assert(sizeof(MailboxTransaction) == 16 && sizeof(HostBufferAttach) == 16);

// Device waits: marks poll with 100 µs sleeps for 10 s; the autoloader for
// 2 s; tile debug instructions and stops busy-poll for 100 ms.
inline constexpr std::chrono::microseconds kPollInterval{100};
inline constexpr std::chrono::seconds kMarkTimeout{10};
inline constexpr std::chrono::seconds kAutoloaderTimeout{2};
inline constexpr std::chrono::milliseconds kTileDebugTimeout{100};

}  // namespace ipu_driver
