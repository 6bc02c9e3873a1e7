// Driver tests run against an in-process emulated card; this fixture opens a
// device on a fresh card and checks error kinds and texts.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "emulated_card/card.hpp"
#include "ipu_driver/device.hpp"

namespace ipu_driver::testing {

class CardTest : public ::testing::Test {
 protected:
  std::shared_ptr<emulated_card::EmulatedCard> card = std::make_shared<emulated_card::EmulatedCard>();

  Device open_device() { return Device::open(card, "/dev/ipu0"); }
};

// Runs `action` and returns the DriverError it throws (fails the test when it
// throws nothing).
inline std::optional<DriverError> driver_error(const std::function<void()>& action) {
  try {
    action();
  } catch (const DriverError& error) {
    return error;
  }
  ADD_FAILURE() << "expected a DriverError";
  return std::nullopt;
}

// Expects `action` to throw a DriverError of `kind` whose display text is `text`.
inline void expect_driver_error(const std::function<void()>& action, DriverError::Kind kind,
                                const std::string& text) {
  auto error = driver_error(action);
  ASSERT_TRUE(error.has_value()) << text;
  EXPECT_EQ(error->kind(), kind) << error->debug();
  EXPECT_EQ(error->display(), text);
}

}  // namespace ipu_driver::testing
