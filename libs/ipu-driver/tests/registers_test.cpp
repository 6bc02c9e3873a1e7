// Register access, sync marks, the bounded waits and the configuration replay.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "card_fixture.hpp"
#include "ipu_common/log.hpp"
#include "ipu_driver/registers.hpp"

namespace ipu_driver::testing {
namespace {

using Kind = DriverError::Kind;
using namespace std::chrono_literals;

// Builds a configuration image: the 8-byte magic "IPUCFG1\0", a little-endian 32-bit count, then
// an offset/value pair of 32-bit words for each write. The count is written exactly as given, so
// it can disagree with the pairs. For example, image(1, {{0x10, 1}}) is 8 + 4 + 8 = 20 bytes.
std::vector<std::uint8_t> image(std::uint32_t count,
                                std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> writes) {
  std::vector<std::uint8_t> out = {'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
  auto put = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  put(count);
  for (auto [offset, value] : writes) {
    put(offset);
    put(value);
  }
  return out;
}

class RegisterTest : public CardTest {
 protected:
  Device device = open_device();
};

// Offsets must be multiples of 4 and below 0x80000; 0x7FFFC is the last one accepted. 0x80000 is
// too high, 0x2 and 0x7FFFE are unaligned, and 0xFFFFFFFC is far out of range. Reads and writes
// give the same message, and nothing reaches the card.
TEST_F(RegisterTest, OffsetRule) {
  device.write_config(0x7FFFC, 0xDEADBEEF);
  EXPECT_EQ(device.read_config(0x7FFFC), 0xDEADBEEFu);
  card->clear_journals();
  for (std::uint32_t offset : {0x80000u, 0x2u, 0x7FFFEu, 0xFFFFFFFCu}) {
    const std::string text = fmt::format("invalid device data: configuration offset 0x{:x}", offset);
    expect_driver_error([&] { device.read_config(offset); }, Kind::Invalid, text);
    expect_driver_error([&] { device.write_config(offset, 1); }, Kind::Invalid, text);
  }
  EXPECT_TRUE(card->write_journal().empty());
}

TEST_F(RegisterTest, EachAccessIsOneWordWrite) {
  card->clear_journals();
  device.write_config(0x2000, 0x402);
  ASSERT_EQ(card->write_journal().size(), 1u);
  EXPECT_EQ(card->write_journal()[0].offset, 0x2000u);
  EXPECT_EQ(card->write_journal()[0].value, 0x402u);
  EXPECT_EQ(card->register_value(0x2000), 0x402u);
}

// The range is checked before the register. 0x3034 with 0x10000 reports the range, and only with 1
// does it report the register. 0xFFFF is the largest mark accepted, and set_mark writes kHspSync1.
TEST_F(RegisterTest, SyncMarkChecksRangeThenRegister) {
  expect_driver_error([&] { device.write_sync_mark(0x3030, 0x10000); }, Kind::Invalid,
                      "invalid device data: HSP mark out of range");
  expect_driver_error([&] { device.write_sync_mark(0x3034, 0x10000); }, Kind::Invalid,
                      "invalid device data: HSP mark out of range");
  expect_driver_error([&] { device.write_sync_mark(0x3034, 1); }, Kind::Invalid,
                      "invalid device data: 0x3034 is not an HSP synchronization control register");
  expect_driver_error([&] { device.set_mark(0x10000); }, Kind::Invalid,
                      "invalid device data: HSP mark out of range");

  device.write_sync_mark(kHspSync2, 0xFFFF);
  device.set_mark(7);
  EXPECT_EQ(card->register_value(kHspSync2), 0xFFFFu);
  EXPECT_EQ(card->register_value(kHspSync1), 7u);
}

// The card holds 0xABCD0005, whose low 16 bits are 5, so the wait ends on its first read without
// sleeping, even with a zero timeout. It still logs the start of the wait, with register 0x302c
// and a 0 ms timeout, and the observed mark.
TEST_F(RegisterTest, MarkAlreadyPresentReturnsWithoutSleeping) {
  // Only the low 16 bits count.
  card->set_register(kHspSync1, 0xABCD0005);
  ipu_common::log::ScopedCapture capture;
  device.wait_mark(kHspSync1, 5, 0ns);
  EXPECT_EQ(card->clock().sleeps(), 0u);
  auto waiting = capture.find("waiting for HSP mark");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*waiting[0].field("register")), "0x302c");
  EXPECT_EQ(std::get<std::int64_t>(*waiting[0].field("timeout_ms")), 0);
  auto observed = capture.find("observed HSP mark");
  ASSERT_EQ(observed.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*observed[0].field("observed")), 5u);
}

// kHspSync2 stays at 3 while 4 is expected, so the wait runs on the test clock for at least 10 s
// and less than 1 ms more. The total time slept equals kPollInterval times the number of sleeps.
TEST_F(RegisterTest, MarkWaitTimesOutOnTheTestClock) {
  card->set_register(kHspSync2, 3);
  expect_driver_error([&] { device.wait_mark(kHspSync2, 4, kMarkTimeout); }, Kind::Timeout,
                      "device timeout: HSP register 0x3030: expected 4, observed 3");
  EXPECT_GE(card->clock().elapsed(), 10s);
  EXPECT_LT(card->clock().elapsed(), 10s + 1ms);
  // Every sleep between reads is 100 µs.
  EXPECT_EQ(card->clock().slept(), kPollInterval * card->clock().sleeps());
}

// 0x3031 is unaligned, so the wait is refused by the offset rule before any polling.
TEST_F(RegisterTest, MarkWaitAppliesTheOffsetRule) {
  expect_driver_error([&] { device.wait_mark(0x3031, 0, 1s); }, Kind::Invalid,
                      "invalid device data: configuration offset 0x3031");
}

// An idle autoloader returns without sleeping. A stuck one times out after 2 s (under 1 ms more)
// on the test clock.
TEST_F(RegisterTest, AutoloaderWait) {
  device.wait_autoloader();
  EXPECT_EQ(card->clock().sleeps(), 0u);
  card->faults().autoloader_stuck = true;
  expect_driver_error([&] { device.wait_autoloader(); }, Kind::Timeout,
                      "device timeout: hardware autoloader");
  EXPECT_GE(card->clock().elapsed(), 2s);
  EXPECT_LT(card->clock().elapsed(), 2s + 1ms);
}

// The header is 12 bytes. The short image has 11, and wrong_magic changes its '1' to '2'.
// wrong_size claims 2 pairs, which needs 12 + 16 = 28 bytes, but has 27. huge_count claims
// 0xFFFFFFFF pairs but carries one. The journal stays empty, so every image is judged before any
// write.
TEST_F(RegisterTest, BadImagesAreRefused) {
  auto short_image = image(0, {});
  short_image.pop_back();
  auto wrong_magic = image(0, {});
  wrong_magic[6] = '2';
  auto wrong_size = image(2, {});
  wrong_size.resize(12 + 15);
  auto huge_count = image(0xFFFFFFFF, {{0x10, 1}});
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {short_image, "invalid device data: bad configuration image"},
      {wrong_magic, "invalid device data: bad configuration image"},
      {{}, "invalid device data: bad configuration image"},
      {wrong_size, "invalid device data: bad configuration image size"},
      {huge_count, "invalid device data: bad configuration image size"},
  };
  card->clear_journals();
  for (const auto& [bytes, text] : cases) {
    expect_driver_error([&] { device.replay_configuration(bytes); }, Kind::Invalid, text);
  }
  EXPECT_TRUE(card->write_journal().empty());
}

// Even with no writes in the image, replay writes 0 to kHspSync1 and then to kHspSync2. It logs 0
// register writes and a Debug record of 0 skipped sync writes.
TEST_F(RegisterTest, EmptyImageStillClearsBothMarks) {
  card->set_register(kHspSync1, 9);
  card->set_register(kHspSync2, 9);
  card->clear_journals();
  ipu_common::log::ScopedCapture capture;
  device.replay_configuration(image(0, {}));
  ASSERT_EQ(card->write_journal().size(), 2u);
  EXPECT_EQ(card->write_journal()[0].offset, kHspSync1);
  EXPECT_EQ(card->write_journal()[1].offset, kHspSync2);
  EXPECT_EQ(card->register_value(kHspSync1), 0u);
  EXPECT_EQ(card->register_value(kHspSync2), 0u);
  auto replaying = capture.find("replaying device configuration");
  ASSERT_EQ(replaying.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*replaying[0].field("register_writes")), 0u);
  auto discarded = capture.find("discarded captured HSP protocol writes");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0].level, ipu_common::log::Level::Debug);
  EXPECT_EQ(std::get<std::uint64_t>(*discarded[0].field("skipped_host_sync_writes")), 0u);
}

// Writes are applied in file order, and the two that target the HSP mark registers are dropped and
// counted (2 here). 0x3044 passes through. Clearing the marks comes last, after all other writes.
TEST_F(RegisterTest, ReplayWritesInFileOrderAndSkipsMarks) {
  card->clear_journals();
  ipu_common::log::ScopedCapture capture;
  device.replay_configuration(
      image(5, {{kHspSync1, 0x55}, {0x2000, 1}, {0x3044, 0x800}, {kHspSync2, 0x66}, {0x2000, 2}}));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  for (auto w : card->write_journal()) writes.emplace_back(w.offset, w.value);
  EXPECT_EQ(writes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{
                        {0x2000, 1}, {0x3044, 0x800}, {0x2000, 2}, {kHspSync1, 0}, {kHspSync2, 0}}));
  EXPECT_EQ(std::get<std::uint64_t>(
                *capture.find("discarded captured HSP protocol writes")[0].field("skipped_host_sync_writes")),
            2u);
}

// Each pair is checked only when reached. The 0x10 write before the bad offset stays on the card,
// and the 0x14 write after it never happens.
TEST_F(RegisterTest, ReplayStopsAtABadOffsetKeepingEarlierWrites) {
  card->clear_journals();
  expect_driver_error(
      [&] {
        device.replay_configuration(image(3, {{0x10, 1}, {0x80000, 2}, {0x14, 3}}));
      },
      Kind::Invalid, "invalid device data: configuration offset 0x80000");
  ASSERT_EQ(card->write_journal().size(), 1u);
  EXPECT_EQ(card->register_value(0x10), 1u);
  EXPECT_EQ(card->register_value(0x14), 0u);
}

// A mark that stays nonzero after replay clears it is reported as Invalid, not as a timeout. Only
// the low 16 bits are shown: 0x10007 reads as 7.
TEST_F(RegisterTest, MarkThatNeverClears) {
  card->faults().stuck_marks[kHspSync1] = 0x10007;
  expect_driver_error([&] { device.replay_configuration(image(0, {})); }, Kind::Invalid,
                      "invalid device data: HSP register 0x302c did not clear: observed 7");
  card->faults().stuck_marks.clear();
  card->faults().stuck_marks[kHspSync2] = 1;
  expect_driver_error([&] { device.replay_configuration(image(0, {})); }, Kind::Invalid,
                      "invalid device data: HSP register 0x3030 did not clear: observed 1");
}

}  // namespace
}  // namespace ipu_driver::testing
