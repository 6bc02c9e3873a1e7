// DriverError: the one error type of the device driver. Opening, initialising
// and configuring the device, register access, mark waits and the tile debug
// reads throw it; the host runner wraps it into its own messages. Its display
// texts reach the run's stop message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "ipu_common/error.hpp"

namespace ipu_driver {

class DriverError : public ipu_common::Error {
 public:
  enum class Kind : std::uint8_t {
    Io,       // an operating-system call failed; carries the step's operation text
    Elf,      // the bootloader image could not be read
    Timeout,  // a device wait ran past its deadline
    Package,  // the application package was unusable
    Invalid,  // bad input or an unexpected device answer
  };

  // "{operation}: {system error text}", e.g. "attach IPU: Inappropriate ioctl
  // for device (os error 25)".
  static DriverError io(std::string operation, int error_number);
  // "invalid device data: {message}"
  static DriverError invalid(std::string message);
  // "device timeout: {message}"
  static DriverError timeout(std::string message);
  // "package error: {package error's display}"
  static DriverError package(std::shared_ptr<const ipu_common::Error> error);
  // "ELF error: {reader error's display}"
  static DriverError elf(std::shared_ptr<const ipu_common::Error> error);

  // Typed wrappers keep the lower error's own type as the cause.
  template <typename E>
  static DriverError package(const E& error) {
    return package(std::shared_ptr<const ipu_common::Error>(std::make_shared<const E>(error)));
  }
  template <typename E>
  static DriverError elf(const E& error) {
    return elf(std::shared_ptr<const ipu_common::Error>(std::make_shared<const E>(error)));
  }

  Kind kind() const noexcept { return kind_; }
  // The operation text of an Io error; empty for the other kinds.
  const std::string& operation() const noexcept { return operation_; }
  // The system error of an Io error; an empty code for the other kinds.
  std::error_code os_error() const noexcept { return os_error_; }
  // The message of an Invalid or Timeout error; empty for the other kinds.
  const std::string& message() const noexcept { return message_; }
  // The wrapped package or ELF error; nullptr for the other kinds.
  const ipu_common::Error* cause() const noexcept { return cause_.get(); }

  // Io { operation: "attach IPU", source: Os { code: 25, message: "..." } },
  // Invalid("text"), Timeout("text"), Package(<debug>), Elf(<debug>).
  std::string debug() const override;
  std::string_view kind_name() const noexcept override;

 private:
  DriverError(Kind kind, std::string display);

  Kind kind_;
  std::string operation_;
  std::error_code os_error_;
  std::string message_;
  std::shared_ptr<const ipu_common::Error> cause_;
};

std::string_view kind_name(DriverError::Kind kind) noexcept;

// The text of an operating-system error number as Io errors show it:
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace ipu_driver
