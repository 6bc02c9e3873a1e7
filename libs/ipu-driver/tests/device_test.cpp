// Opening, initialising and releasing the device; host buffers and signals.
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "card_fixture.hpp"
#include "ipu_common/log.hpp"
#include "ipu_driver/registers.hpp"

namespace ipu_driver::testing {
namespace {

using Kind = DriverError::Kind;

// Collects the request number of each ioctl the emulated card has journalled, in issue order, so a
// test can compare whole request sequences with one equality.
std::vector<unsigned long> requests_of(const emulated_card::EmulatedCard& card) {
  std::vector<unsigned long> out;
  for (const auto& call : card.ioctl_journal()) out.push_back(call.request);
  return out;
}

// Opening must open one descriptor, map one register window and attach, issuing exactly the attach
// and set-ID requests; leaving the scope must release the descriptor and the window.
TEST_F(CardTest, OpenAttachesAndDropReleasesWindowThenFile) {
  ipu_common::log::ScopedCapture capture;
  {
    Device device = open_device();
    EXPECT_EQ(card->open_descriptors(), 1);
    EXPECT_EQ(card->mapped_windows(), 1);
    EXPECT_TRUE(card->attached());
    EXPECT_EQ(requests_of(*card), (std::vector<unsigned long>{kIoctlAttach, kIoctlSetId}));
    // The moved-from device must release nothing itself: after the scope, with both objects
    // destroyed, the counts are expected to fall to exactly zero.
    Device moved = std::move(device);
    EXPECT_EQ(moved.descriptor(), 100);
  }
  EXPECT_EQ(card->open_descriptors(), 0);
  EXPECT_EQ(card->mapped_windows(), 0);
  // Exactly one record of each message is expected, and the attached record carries the device
  // path as a string field.
  ASSERT_EQ(capture.find("opening IPU device").size(), 1u);
  ASSERT_EQ(capture.find("IPU device attached").size(), 1u);
  EXPECT_EQ(std::get<std::string>(*capture.find("IPU device attached")[0].field("path")), "/dev/ipu0");
}

// The open fault is armed so that reaching the open step would give an Io error with EACCES text;
// getting the Invalid NUL error proves the path check runs first.
TEST_F(CardTest, PathWithZeroByteIsRefusedBeforeOpening) {
  card->faults().open_error = EACCES;  // would fail if the file were opened
  // The string_view gets an explicit length of 10 so the embedded zero byte stays part of the path
  // instead of ending it.
  expect_driver_error([&] { Device::open(card, std::string_view("/dev/ipu\0x", 10)); }, Kind::Invalid,
                      "invalid device data: NUL in path");
}

TEST_F(CardTest, FailedOpenLeavesNothingOpen) {
  struct Case {
    std::function<void(emulated_card::Faults&)> fault;
    std::string text;
  };
  // Each case fails a different step of opening (open, map, attach request, set-ID request), and
  // each must report Io with that step's operation and the errno text.
  const Case cases[] = {
      {[](auto& f) { f.open_error = EACCES; }, "open IPU device: Permission denied (os error 13)"},
      {[](auto& f) { f.map_error = ENOMEM; }, "map configuration BAR: Cannot allocate memory (os error 12)"},
      {[](auto& f) { f.ioctl_errors[kIoctlAttach] = EIO; }, "attach IPU: Input/output error (os error 5)"},
      {[](auto& f) { f.ioctl_errors[kIoctlSetId] = ENODEV; }, "set IPU ID: No such device (os error 19)"},
  };
  for (const auto& c : cases) {
    // A fresh card per case keeps one case's fault and counters from leaking into the next.
    auto fresh = std::make_shared<emulated_card::EmulatedCard>();
    c.fault(fresh->faults());
    expect_driver_error([&] { Device::open(fresh, "/dev/ipu0"); }, Kind::Io, c.text);
    EXPECT_EQ(fresh->open_descriptors(), 0) << c.text;
    EXPECT_EQ(fresh->mapped_windows(), 0) << c.text;
  }
  // A path other than the one the emulated card serves fails at the open step with ENOENT.
  expect_driver_error([&] { Device::open(card, "/dev/ipu7"); }, Kind::Io,
                      "open IPU device: No such file or directory (os error 2)");
}

TEST_F(CardTest, InitializeResetsThroughTheMailbox) {
  Device device = open_device();
  // Clearing the journals after opening leaves only the requests that initialize itself issues.
  card->clear_journals();
  ipu_common::log::ScopedCapture capture;
  device.initialize();
  // Monitoring is stopped around the mailbox reset and restarted before errors are accumulated,
  // the reset is notified and the secondary ID is set.
  EXPECT_EQ(requests_of(*card),
            (std::vector<unsigned long>{kIoctlStopMonitoring, kIoctlMailbox, kIoctlStartMonitoring,
                                        kIoctlAccumulateErrors, kIoctlNotifyReset, kIoctlSetSecondaryId}));
  EXPECT_TRUE(card->reset_done());
  EXPECT_TRUE(card->monitoring());
  EXPECT_EQ(capture.find("initializing IPU device").size(), 1u);
  EXPECT_EQ(capture.find("IPU device initialized").size(), 1u);
}

TEST_F(CardTest, EachFailedInitializeRequestNamesItsOperation) {
  const std::pair<unsigned long, std::string> cases[] = {
      {kIoctlStopMonitoring, "stop monitoring"},   {kIoctlMailbox, "ICU mailbox transaction"},
      {kIoctlStartMonitoring, "start monitoring"}, {kIoctlAccumulateErrors, "accumulate errors"},
      {kIoctlNotifyReset, "notify reset"},         {kIoctlSetSecondaryId, "set secondary IPU ID"},
  };
  for (const auto& [request, operation] : cases) {
    auto fresh = std::make_shared<emulated_card::EmulatedCard>();
    Device device = Device::open(fresh, "/dev/ipu0");
    // The fault is armed after opening, so open succeeds and only the chosen initialize request
    // fails.
    fresh->faults().ioctl_errors[request] = EIO;
    auto error = driver_error([&] { device.initialize(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->operation(), operation);
    EXPECT_EQ(error->display(), operation + ": Input/output error (os error 5)");
    // Nothing after the failed request was issued.
    EXPECT_EQ(fresh->ioctl_journal().back().request, request);
  }
}

// A mailbox that answers with an unexpected response is Invalid rather than Io; because the
// sequence stops at the mailbox, start monitoring is never issued and monitoring stays off.
TEST_F(CardTest, RejectedMailboxLeavesMonitoringStopped) {
  Device device = open_device();
  card->faults().reject_mailbox = true;
  expect_driver_error([&] { device.initialize(); }, Kind::Invalid,
                      "invalid device data: unexpected ICU reset response");
  EXPECT_FALSE(card->monitoring());
  EXPECT_EQ(card->ioctl_journal().back().request, kIoctlMailbox);
}

TEST_F(CardTest, HostBuffersAttachAndDetach) {
  Device device = open_device();
  std::array<std::uint8_t, 4096> memory{};
  // The card records buffer 3 with the array's own address and its 4096-byte size.
  device.attach_buffer(3, memory.data(), memory.size());
  ASSERT_EQ(card->host_buffers().count(3), 1u);
  EXPECT_EQ(card->host_buffers().at(3).address, reinterpret_cast<std::uintptr_t>(memory.data()));
  EXPECT_EQ(card->host_buffers().at(3).size, 4096u);

  device.detach_buffer(3);
  device.detach_buffer(3);  // the card refuses; the driver ignores it
  EXPECT_TRUE(card->host_buffers().empty());

  device.attach_buffer(1, memory.data(), 16);
  device.detach_all_buffers();
  EXPECT_TRUE(card->host_buffers().empty());

  // An injected EFAULT on the attach request surfaces as an Io error naming the operation.
  card->faults().ioctl_errors[kIoctlAttachBuffer] = EFAULT;
  expect_driver_error([&] { device.attach_buffer(1, memory.data(), 16); }, Kind::Io,
                      "attach host buffer: Bad address (os error 14)");
  card->faults().ioctl_errors[kIoctlDetachAllBuffers] = EIO;
  expect_driver_error([&] { device.detach_all_buffers(); }, Kind::Io,
                      "detach all host buffers: Input/output error (os error 5)");
}

// Both a zero size and a size of 2^32 are rejected as Invalid while the journal stays empty, so
// the size checks happen before any request reaches the card.
TEST_F(CardTest, HostBufferSizesAreCheckedBeforeAnyRequest) {
  Device device = open_device();
  card->clear_journals();
  std::uint8_t byte = 0;
  expect_driver_error([&] { device.attach_buffer(0, &byte, 0); }, Kind::Invalid,
                      "invalid device data: empty host buffer");
  expect_driver_error([&] { device.attach_buffer(0, &byte, std::uint64_t{1} << 32); }, Kind::Invalid,
                      "invalid device data: host buffer too large");
  EXPECT_TRUE(card->ioctl_journal().empty());
}

TEST_F(CardTest, BlockingSignals) {
  // Blocking is checked on the card's flag; a later EINVAL fault makes the same call report Io
  // with the errno text.
  block_device_interrupt_signals(*card);
  EXPECT_TRUE(card->signals_blocked());
  card->faults().signal_error = EINVAL;
  expect_driver_error([&] { block_device_interrupt_signals(*card); }, Kind::Io,
                      "block device interrupt signals: Invalid argument (os error 22)");
}

// The real backend on files that are no accelerator: every failure is
// reported with its operation and nothing stays open.
TEST(LinuxBackend, OpenFailuresOnOrdinaryFiles) {
  // A missing path fails at open, and /dev/null opens but cannot be mapped, so the error names the
  // map step.
  expect_driver_error([] { Device::open("/nonexistent/ipu0"); }, DriverError::Kind::Io,
                      "open IPU device: No such file or directory (os error 2)");
  expect_driver_error([] { Device::open("/dev/null"); }, DriverError::Kind::Io,
                      "map configuration BAR: No such device (os error 19)");

  // The process ID in the file name keeps concurrent test processes from sharing one file.
  const auto path = std::filesystem::temp_directory_path() / ("marwen-window-" + std::to_string(::getpid()));
  {
    std::ofstream file(path, std::ios::binary);
    // Seeking to one byte before the window size and writing one byte makes the file exactly the
    // window's length, so mapping succeeds and only the attach request fails.
    file.seekp(kRegisterWindowSize - 1);
    file.put('\0');
  }
  expect_driver_error([&] { Device::open(path.string()); }, DriverError::Kind::Io,
                      "attach IPU: Inappropriate ioctl for device (os error 25)");
  std::filesystem::remove(path);
}

TEST(LinuxBackend, HostMemoryClockAndPageSize) {
  // The real backend must report a page of at least 4096 bytes, give zero-filled anonymous memory
  // (checked at its last byte), and sleep at least the asked 100 µs on its own clock.
  auto backend = linux_backend();
  EXPECT_GE(backend->page_size(), 4096u);
  auto memory = backend->map_anonymous(8192);
  ASSERT_TRUE(memory.ok());
  EXPECT_EQ(static_cast<std::uint8_t*>(memory.value)[8191], 0);
  backend->unmap_anonymous(memory.value, 8192);
  const auto before = backend->now();
  backend->sleep_for(std::chrono::microseconds(100));
  EXPECT_GE(backend->now() - before, std::chrono::microseconds(100));
}

}  // namespace
}  // namespace ipu_driver::testing
