/*
 * Checks the driver's error type across its five kinds (Io, Invalid, Timeout, Package, Elf): the
 * kind, the user-facing display text, the debug form, and the source each carries. Io errors carry
 * an OS error code in the system category and no cause; Package and Elf errors wrap a lower error,
 * whose own display and debug text appear nested inside theirs. A local LowerError plays that
 * lower component with a distinct prefix so the nesting shows in both forms.
 */
#include "ipu_driver/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace ipu_driver {
namespace {

// A lower component's error, standing in for the package and ELF errors.
class LowerError : public ipu_common::Error {
 public:
  // The display text gains the prefix while the debug form quotes only the bare text, so the tests
  // can tell which form was nested.
  explicit LowerError(std::string text) : Error("invalid package: " + text), text_(std::move(text)) {}
  std::string debug() const override { return "Invalid(" + ipu_common::debug_quote(text_) + ")"; }
  std::string_view kind_name() const noexcept override { return "Invalid"; }

 private:
  std::string text_;
};

TEST(DriverError, DisplayAndDebugForms) {
  struct Case {
    DriverError error;
    DriverError::Kind kind;
    std::string display;
    std::string debug;
  };
  const Case cases[] = {
      {DriverError::io("attach IPU", ENOTTY), DriverError::Kind::Io,
       "attach IPU: Inappropriate ioctl for device (os error 25)",
       "Io { operation: \"attach IPU\", source: Os { code: 25, message: \"Inappropriate ioctl for device\" } "
       "}"},
      {DriverError::invalid("NUL in path"), DriverError::Kind::Invalid, "invalid device data: NUL in path",
       "Invalid(\"NUL in path\")"},
      {DriverError::timeout("hardware autoloader"), DriverError::Kind::Timeout,
       "device timeout: hardware autoloader", "Timeout(\"hardware autoloader\")"},
      {DriverError::package(LowerError("unknown tile 3")), DriverError::Kind::Package,
       "package error: invalid package: unknown tile 3", "Package(Invalid(\"unknown tile 3\"))"},
      {DriverError::elf(LowerError("x")), DriverError::Kind::Elf, "ELF error: invalid package: x",
       "Elf(Invalid(\"x\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DriverError, CarriesItsSource) {
  const auto io = DriverError::io("open IPU device", ENOENT);
  EXPECT_EQ(io.operation(), "open IPU device");
  EXPECT_EQ(io.os_error(), std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(io.cause(), nullptr);

  const auto package = DriverError::package(LowerError("unknown tile 3"));
  ASSERT_NE(package.cause(), nullptr);
  // The wrapped error keeps its dynamic type, so the cause can be downcast back to LowerError.
  EXPECT_NE(dynamic_cast<const LowerError*>(package.cause()), nullptr);
  EXPECT_FALSE(package.os_error());
  // The message is the bare text; only the display form adds the device timeout prefix.
  EXPECT_EQ(DriverError::timeout("TDI instruction").message(), "TDI instruction");
}

}  // namespace
}  // namespace ipu_driver
