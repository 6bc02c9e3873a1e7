// Opening, attaching, initialising and releasing the device; host buffer
// attachment and signal blocking.
#include "ipu_driver/device.hpp"

#include <array>
#include <string>

#include "ipu_common/log.hpp"
#include "ipu_driver/registers.hpp"

namespace ipu_driver {
namespace {

// Target name under which every log message of this file is reported.
constexpr std::string_view kTarget = "ipu_driver";

// Turns a pointer into the integer form that ioctl arguments and the kernel driver's argument
// records carry.
std::uintptr_t address_of(const void* pointer) { return reinterpret_cast<std::uintptr_t>(pointer); }

}  // namespace

void block_device_interrupt_signals() { block_device_interrupt_signals(*linux_backend()); }

void block_device_interrupt_signals(DeviceBackend& backend) {
  // The backend answers 0 on success and an operating-system error number otherwise, which becomes
  // the Io error.
  if (int error = backend.block_all_signals(); error != 0) {
    throw DriverError::io("block device interrupt signals", error);
  }
}

Device Device::open(std::string_view path) { return open(linux_backend(), path); }

Device Device::open(std::shared_ptr<DeviceBackend> backend, std::string_view path) {
  // An embedded NUL would silently cut the path passed on as a C string, so such a path is refused
  // before anything is opened.
  if (path.find('\0') != std::string_view::npos) throw DriverError::invalid("NUL in path");
  const std::string c_path(path);
  ipu_common::log::info(kTarget, "opening IPU device", {{"path", c_path}});

  auto opened = backend->open_device(c_path.c_str());
  if (!opened.ok()) throw DriverError::io("open IPU device", opened.error);
  auto mapped = backend->map_register_window(opened.value, kRegisterWindowSize);
  // No Device owns the descriptor yet, so it has to be closed here by hand before throwing.
  if (!mapped.ok()) {
    backend->close_device(opened.value);
    throw DriverError::io("map configuration BAR", mapped.error);
  }
  // From here the device value owns the descriptor and the window: a failed
  // request releases both when it goes out of scope.
  Device device(std::move(backend), mapped.value, opened.value);
  // Attach comes before set-id; if either throws, the local device's destructor unmaps the window
  // and closes the descriptor.
  device.request(kIoctlAttach, 0, "attach IPU");
  device.request(kIoctlSetId, 0, "set IPU ID");
  ipu_common::log::info(kTarget, "IPU device attached", {{"path", c_path}});
  return device;
}

Device::Device(Device&& other) noexcept
    : backend_(std::move(other.backend_)), window_(other.window_), descriptor_(other.descriptor_) {
  // Clearing the source makes its destructor skip the unmap and close; its moved-from backend
  // pointer is already empty as well.
  other.window_ = nullptr;
  other.descriptor_ = -1;
}

Device& Device::operator=(Device&& other) noexcept {
  if (this != &other) {
    // The self-move check matters: without it, release would unmap and close the resources about
    // to be kept.
    release();
    backend_ = std::move(other.backend_);
    window_ = other.window_;
    descriptor_ = other.descriptor_;
    other.window_ = nullptr;
    other.descriptor_ = -1;
  }
  return *this;
}

Device::~Device() { release(); }

void Device::release() noexcept {
  // A moved-from device has no backend and owns nothing.
  if (!backend_) return;
  // Teardown runs in the reverse order of open: unmap the window first, then close the descriptor.
  if (window_ != nullptr) backend_->unmap_register_window(window_, kRegisterWindowSize);
  if (descriptor_ >= 0) backend_->close_device(descriptor_);
  window_ = nullptr;
  descriptor_ = -1;
}

void Device::request(unsigned long request, std::uintptr_t argument, const char* operation) {
  if (int error = backend_->ioctl(descriptor_, request, argument); error != 0) {
    throw DriverError::io(operation, error);
  }
}

void Device::initialize() {
  ipu_common::log::info(kTarget, "initializing IPU device");
  request(kIoctlStopMonitoring, 0, "stop monitoring");

  // The request and response are five words each and live on the stack, which works because the
  // ioctl completes before they go out of scope.
  std::array<std::uint32_t, 5> mailbox_request{kIcuResetRequest, 0, 0, 0, 0};
  std::array<std::uint32_t, 5> mailbox_response{};
  MailboxTransaction transaction{address_of(mailbox_request.data()), address_of(mailbox_response.data())};
  request(kIoctlMailbox, address_of(&transaction), "ICU mailbox transaction");
  // Only the upper 16 bits are checked, so a response word of 0x4078ABCD is accepted and
  // 0x40790000 is not.
  if ((mailbox_response[0] >> 16) != kIcuResetResponseTag) {
    throw DriverError::invalid("unexpected ICU reset response");
  }

  request(kIoctlStartMonitoring, 0, "start monitoring");
  request(kIoctlAccumulateErrors, 0, "accumulate errors");
  request(kIoctlNotifyReset, 0, "notify reset");
  std::uint32_t secondary_id = 0;
  // The value 0 is passed by address, not as the immediate argument.
  request(kIoctlSetSecondaryId, address_of(&secondary_id), "set secondary IPU ID");
  ipu_common::log::info(kTarget, "IPU device initialized");
}

void Device::attach_buffer(std::uint32_t id, const void* address, std::uint64_t size) {
  // The record's size field has 32 bits, so sizes of 2^32 and above are refused before the
  // narrowing cast; 0xFFFFFFFF still passes.
  if (size >= (std::uint64_t{1} << 32)) throw DriverError::invalid("host buffer too large");
  if (size == 0) throw DriverError::invalid("empty host buffer");
  HostBufferAttach record{id, static_cast<std::uint32_t>(size), address_of(address)};
  request(kIoctlAttachBuffer, address_of(&record), "attach host buffer");
}

// The id is passed directly as the argument, not in a record; the result is ignored so cleanup
// paths can call this without throwing.
void Device::detach_buffer(std::uint32_t id) noexcept {
  (void)backend_->ioctl(descriptor_, kIoctlDetachBuffer, id);
}

void Device::detach_all_buffers() { request(kIoctlDetachAllBuffers, 0, "detach all host buffers"); }

}  // namespace ipu_driver
