// The emulated card's protocol, exercised through the backend interface
// directly (without the driver).
#include "emulated_card/card.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "emulated_card/backend_choice.hpp"
#include "ipu_driver/error.hpp"

namespace emulated_card {
namespace {

using namespace std::chrono_literals;

constexpr unsigned long kAttach = 0xC008ED0A;
constexpr unsigned long kMailbox = 0xC008ED1F;
constexpr unsigned long kAttachBuffer = 0xC008ED0B;
constexpr unsigned long kDetachBuffer = 0xC008ED0C;
constexpr unsigned long kDetachAll = 0xED12;
constexpr unsigned long kSecondaryId = 0x4008ED2F;

std::uintptr_t address_of(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

class CardProtocol : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with the one device open and its register window mapped; later opens of the
    // same device are refused.
    auto opened = card.open_device("/dev/ipu0");
    ASSERT_TRUE(opened.ok());
    fd = opened.value;
    auto mapped = card.map_register_window(fd, kWindowSize);
    ASSERT_TRUE(mapped.ok());
    window = mapped.value;
  }

  int attach_buffer(std::uint32_t id, std::uint32_t size, const void* address) {
    struct {
      std::uint32_t id, size;
      std::uint64_t address;
    } record{id, size, address_of(address)};
    return card.ioctl(fd, kAttachBuffer, address_of(&record));
  }

  // Runs one debug instruction on tile 3 in `context`; the debug status after it.
  std::uint32_t run(std::uint32_t context, std::uint32_t word) {
    // Writes 6 to +0x24, the context to +0x10 and the instruction word to +0x0C, then reads the
    // status at +0x20. DebugInstructionErrors shows that any other value at +0x24 yields status 5.
    card.write_register(window, block + 0x24, 6);
    card.write_register(window, block + 0x10, context);
    card.write_register(window, block + 0x0C, word);
    return card.read_register(window, block + 0x20);
  }

  EmulatedCard card;
  int fd = -1;
  void* window = nullptr;
  // Tile register blocks are 64 bytes apart from 0x30000, so tile 3's block starts at 0x300C0.
  const std::uint32_t block = 0x30000 + 64 * 3;
};

TEST_F(CardProtocol, DeviceFile) {
  EXPECT_EQ(card.open_device("/dev/ipu0").error, EBUSY);
  // Only a window of exactly kWindowSize maps, and only on the open descriptor.
  EXPECT_EQ(card.map_register_window(fd, 4096).error, EINVAL);
  EXPECT_EQ(card.map_register_window(fd + 1, kWindowSize).error, EBADF);
  card.unmap_register_window(window, kWindowSize);
  card.close_device(fd);
  EXPECT_EQ(card.open_descriptors(), 0);
  // After closing, no descriptors remain open, and a device name the card does not have fails with
  // ENOENT.
  EXPECT_EQ(card.open_device("/dev/ipu1").error, ENOENT);
}

TEST_F(CardProtocol, RequestsNeedAttachFirst) {
  // Requests other than attach fail with EPERM until attach succeeds, and attach itself takes only
  // a zero argument.
  EXPECT_EQ(card.ioctl(fd, 0xED22, 0), EPERM);
  EXPECT_EQ(card.ioctl(fd, kAttach, 1), EINVAL);
  EXPECT_EQ(card.ioctl(fd, kAttach, 0), 0);
  EXPECT_EQ(card.ioctl(fd, 0xED22, 0), 0);
  EXPECT_FALSE(card.monitoring());
  EXPECT_EQ(card.ioctl(fd, 0xEDFF, 0), ENOTTY);
  EXPECT_EQ(card.ioctl(fd + 1, kAttach, 0), EBADF);
  // An injected error makes that request number fail with the given errno, and the failed request
  // leaves monitoring unchanged.
  card.faults().ioctl_errors[0xED23] = EIO;
  EXPECT_EQ(card.ioctl(fd, 0xED23, 0), EIO);
  EXPECT_FALSE(card.monitoring());  // a failed request has no effect
  std::uint32_t secondary = 9;
  EXPECT_EQ(card.ioctl(fd, kSecondaryId, address_of(&secondary)), 0);
  EXPECT_EQ(card.secondary_id(), 9u);
}

TEST_F(CardProtocol, MailboxAnswersTheResetRequest) {
  ASSERT_EQ(card.ioctl(fd, kAttach, 0), 0);
  std::uint32_t request[5] = {0x4078020E, 0, 0, 0, 0};
  std::uint32_t response[5] = {};
  struct {
    std::uint64_t request, response;
  } transaction{address_of(request), address_of(response)};
  ASSERT_EQ(card.ioctl(fd, kMailbox, address_of(&transaction)), 0);
  // Only this exact request gets a success response; changing word 1 or setting reject_mailbox
  // yields 0xFFFF in the upper half of response word 0.
  EXPECT_EQ(response[0], 0x40780000u);
  EXPECT_TRUE(card.reset_done());

  request[1] = 1;  // not the reset request
  ASSERT_EQ(card.ioctl(fd, kMailbox, address_of(&transaction)), 0);
  EXPECT_EQ(response[0] >> 16, 0xFFFFu);
  request[1] = 0;
  card.faults().reject_mailbox = true;
  ASSERT_EQ(card.ioctl(fd, kMailbox, address_of(&transaction)), 0);
  EXPECT_EQ(response[0] >> 16, 0xFFFFu);
}

TEST_F(CardProtocol, HostBufferTable) {
  ASSERT_EQ(card.ioctl(fd, kAttach, 0), 0);
  std::uint8_t memory[64];
  EXPECT_EQ(attach_buffer(0, 64, memory), 0);
  // A second attach with the same id fails with EBUSY, and a zero size fails with EINVAL.
  EXPECT_EQ(attach_buffer(0, 64, memory), EBUSY);
  EXPECT_EQ(attach_buffer(1, 0, memory), EINVAL);
  EXPECT_EQ(attach_buffer(2, 32, memory + 32), 0);
  EXPECT_EQ(card.host_buffers().size(), 2u);
  EXPECT_EQ(card.ioctl(fd, kDetachBuffer, 0), 0);
  // Repeating the detach with the same argument fails once the entry is gone.
  EXPECT_EQ(card.ioctl(fd, kDetachBuffer, 0), EINVAL);
  EXPECT_EQ(card.ioctl(fd, kDetachAll, 0), 0);
  EXPECT_TRUE(card.host_buffers().empty());
  // Closing the file releases what is still attached.
  EXPECT_EQ(attach_buffer(5, 8, memory), 0);
  card.unmap_register_window(window, kWindowSize);
  card.close_device(fd);
  // Closing the descriptor releases the one buffer still attached and counts it.
  EXPECT_EQ(card.buffers_released_on_close(), 1u);
  EXPECT_TRUE(card.host_buffers().empty());
}

TEST_F(CardProtocol, RegisterReactions) {
  card.write_register(window, 0x302C, 0x1234);
  EXPECT_EQ(card.read_register(window, 0x302C), 0x1234u);
  // A stuck mark pins the register's read value no matter what is written.
  card.faults().stuck_marks[0x302C] = 5;
  card.write_register(window, 0x302C, 0);
  EXPECT_EQ(card.read_register(window, 0x302C), 5u);
  EXPECT_EQ(card.read_register(window, 0x2068) & 0x100, 0u);
  card.faults().autoloader_stuck = true;
  // Bit 0x100 of register 0x2068 is clear by default and set while autoloader_stuck is on.
  EXPECT_EQ(card.read_register(window, 0x2068) & 0x100, 0x100u);
  // Both writes to 0x302C are journaled, including the one the stuck mark overrides; the reads add
  // nothing.
  EXPECT_EQ(card.write_journal().size(), 2u);
}

TEST_F(CardProtocol, StopAndResume) {
  TileState& tile = card.tile(3);
  tile.run(0);
  tile.run(2);
  EXPECT_EQ(card.read_register(window, block), 0b010001u);
  card.write_register(window, block + 0x04, 0b101);  // stop contexts 0 and 2
  // Stopping contexts 0 and 2 adds their stopped bits 1 and 5 to 0b010001, giving 0b110011.
  EXPECT_EQ(card.read_register(window, block), 0b110011u);
  card.write_register(window, block + 0x04, 0);  // withdrawing the request does not resume
  EXPECT_EQ(card.read_register(window, block), 0b110011u);
  card.write_register(window, block + 0x18, 0b1);
  // Writing bit 0 to +0x18 resumes only context 0, clearing bit 1.
  EXPECT_EQ(card.read_register(window, block), 0b110001u);
  card.write_register(window, block + 0x04, 0b10);  // an inactive context stopped reads 2
  EXPECT_EQ((card.read_register(window, block) >> 2) & 3, 2u);
  // A trap stays stopped through a resume.
  tile.trap(4, 0x80, 0x4C100);
  card.write_register(window, block + 0x18, 0b10000);
  // Context 4's bits 8 and 9 stay 3, active and stopped, because it is trapped.
  EXPECT_EQ((card.read_register(window, block) >> 8) & 3, 3u);
}

TEST_F(CardProtocol, DebugInstructions) {
  TileState& tile = card.tile(3);
  tile.trap(1, 0x60, 0x4C200);
  tile.contexts[1].m[9] = 0x99;
  tile.memory.write_word(0x60000, 0xABCD);

  // Reading back +0x1C shows which value each instruction copied: first the context's m[9], then
  // the program counter 0x4C200 and then the trap status 0x60.
  EXPECT_EQ(run(1, 0x43008070 | (9u << 20)), 0u);
  EXPECT_EQ(card.read_register(window, block + 0x1C), 0x99u);
  EXPECT_EQ(run(1, 0x41000000), 0u);
  EXPECT_EQ(run(1, 0x43008070), 0u);
  EXPECT_EQ(card.read_register(window, block + 0x1C), 0x4C200u);
  EXPECT_EQ(run(1, 0x41000001), 0u);
  EXPECT_EQ(run(1, 0x43008070), 0u);
  EXPECT_EQ(card.read_register(window, block + 0x1C), 0x60u);

  // With 0x60000 in the data register, the next two words load the memory word there into the
  // value read back, 0xABCD.
  card.write_register(window, block + 0x1C, 0x60000);
  EXPECT_EQ(run(1, 0x41010070), 0u);
  EXPECT_EQ(run(1, 0x01F01000), 0u);
  EXPECT_EQ(run(1, 0x43008070), 0u);
  EXPECT_EQ(card.read_register(window, block + 0x1C), 0xABCDu);
}

TEST_F(CardProtocol, DebugInstructionErrors) {
  TileState& tile = card.tile(3);
  tile.trap(0, 0, 0);
  tile.run(2);
  // Each failure has its own status: 1 for an unknown word, 2 for a running context, 3 for the
  // address 0xE8000, 4 for context 7, 5 without the 6 at +0x24, and 6 when injected.
  EXPECT_EQ(run(0, 0x12345678), 1u);
  EXPECT_EQ(run(2, 0x43008070), 2u);
  EXPECT_EQ(run(3, 0x43008070), 0u);  // inactive contexts take instructions
  card.write_register(window, block + 0x1C, 0xE8000);
  EXPECT_EQ(run(0, 0x41010070), 0u);
  EXPECT_EQ(run(0, 0x01F01000), 3u);
  EXPECT_EQ(run(7, 0x43008070), 4u);
  card.write_register(window, block + 0x24, 0);
  card.write_register(window, block + 0x0C, 0x43008070);
  EXPECT_EQ(card.read_register(window, block + 0x20), 5u);
  card.faults().debug_status_errors[3] = 6;
  EXPECT_EQ(run(0, 0x43008070), 6u);
  card.faults().tiles_never_complete.insert(3);
  // A tile that never completes keeps reporting 0x8 on later reads of the status.
  EXPECT_EQ(run(0, 0x43008070), 0x8u);
  EXPECT_EQ(card.read_register(window, block + 0x20), 0x8u);
}

TEST_F(CardProtocol, TilesAreSparse) {
  // Registers of tile 1000 read zero, and a register without a rule stores what is written without
  // creating a tile.
  EXPECT_EQ(card.read_register(window, 0x30000 + 64 * 1000), 0u);
  card.write_register(window, 0x30000 + 64 * 1000 + 0x3C, 7);  // a register without a rule
  EXPECT_EQ(card.read_register(window, 0x30000 + 64 * 1000 + 0x3C), 7u);
  EXPECT_EQ(card.tile_count(), 0u);
}

TEST(TileMemory, SparsePagesAcrossBoundaries) {
  TileMemory memory;
  EXPECT_EQ(memory.read_word(0x4C000), 0u);
  const std::uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
  // Six bytes at 0x4CFFD straddle a page boundary, so two pages are created. The read from 0x4CFFC
  // sees zeros on both sides.
  memory.write(0x4CFFD, bytes);
  EXPECT_EQ(memory.page_count(), 2u);
  std::uint8_t back[8] = {};
  memory.read(0x4CFFC, back);
  const std::uint8_t expected[8] = {0, 1, 2, 3, 4, 5, 6, 0};
  EXPECT_EQ(std::memcmp(back, expected, 8), 0);
}

TEST(TestClock, SleepsAndTicks) {
  TestClock clock;
  const auto start = clock.now();
  clock.sleep_for(10s);
  // Between the two readings the clock advanced by the sleep plus one microsecond, and only the
  // sleep is counted in slept.
  EXPECT_EQ(clock.now() - start, 10s + 1us);
  EXPECT_EQ(clock.sleeps(), 1u);
  EXPECT_EQ(clock.slept(), 10s);
}

TEST(HostMemory, AnonymousMappings) {
  EmulatedCard card;
  auto memory = card.map_anonymous(10000);
  ASSERT_TRUE(memory.ok());
  // Anonymous mappings are page-aligned and zero-filled up to their last byte.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(memory.value) % card.page_size(), 0u);
  EXPECT_EQ(static_cast<std::uint8_t*>(memory.value)[9999], 0);
  EXPECT_EQ(card.anonymous_mappings(), 1u);
  card.unmap_anonymous(memory.value, 10000);
  EXPECT_EQ(card.anonymous_mappings(), 0u);
  card.faults().anonymous_map_error = ENOMEM;
  EXPECT_EQ(card.map_anonymous(4096).error, ENOMEM);
}

TEST(BackendChoice, ByConfiguration) {
  // An unset or empty setting and "linux" all pick the host backend; the match is case-sensitive,
  // so "Emulated" throws.
  EXPECT_EQ(select_backend(std::nullopt, "/dev/ipu0"), ipu_driver::linux_backend());
  EXPECT_EQ(select_backend("", "/dev/ipu0"), ipu_driver::linux_backend());
  EXPECT_EQ(select_backend("linux", "/dev/ipu0"), ipu_driver::linux_backend());
  auto emulated = select_backend("emulated", "/dev/ipu3");
  ASSERT_NE(dynamic_cast<EmulatedCard*>(emulated.get()), nullptr);
  EXPECT_TRUE(emulated->open_device("/dev/ipu3").ok());
  try {
    select_backend("Emulated", "/dev/ipu0");
    FAIL();
  } catch (const ipu_driver::DriverError& error) {
    EXPECT_EQ(error.display(),
              "invalid device data: IPU_DEVICE_BACKEND must be \"linux\" or \"emulated\", not \"Emulated\"");
  }
}

}  // namespace
}  // namespace emulated_card
