// EmulatedCard: an in-process C600 card and kernel driver behind the driver's
// backend interface. It answers the ioctl requests, keeps the 512 KiB register
// window as memory, reacts to register writes at once (HSP marks, autoloader,
// per-tile debug blocks and debug instructions) and runs on a test clock. Its
// protocol is written down in PROTOCOL.md beside it. Driver tests and the
// run program (when IPU_DEVICE_BACKEND is "emulated") use it.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulated_card/device_program.hpp"
#include "emulated_card/faults.hpp"
#include "emulated_card/kernels.hpp"
#include "emulated_card/test_clock.hpp"
#include "emulated_card/tile_state.hpp"
#include "ipu_driver/backend.hpp"
#include "ipu_driver/registers.hpp"

namespace emulated_card {

// The register window the card maps (the driver's window size).
inline constexpr std::uint32_t kWindowSize = ipu_driver::kRegisterWindowSize;
inline constexpr std::uint32_t kDebugTiles = 5120;

struct HostBuffer {
  std::uint64_t address;
  std::uint32_t size;
};

struct IoctlCall {
  unsigned long request;
  std::uintptr_t argument;
  int result;  // 0 or the errno returned
};

// Where the card is in a device run (PROTOCOL.md, "Loading" and "Host
// exchange").
enum class RunState : std::uint8_t {
  Idle,           // no secondary bootloader yet
  Loading,        // bootloader on the tiles, taking batches
  AwaitingStart,  // execute sentinel taken, waiting for the initial mark
  Started,        // application running, waiting for the host
  AwaitingPages,  // host ready, waiting for the attach rendezvous
  Exchanging,     // running host calls
  AwaitingFinal,  // every call done, waiting for the final acknowledgement
  Completed,      // completion word stored, supervisors trapped
};

struct RegisterWrite {
  std::uint32_t offset;
  std::uint32_t value;
};

class EmulatedCard final : public ipu_driver::DeviceBackend {
 public:
  explicit EmulatedCard(std::string device_path = "/dev/ipu0");
  ~EmulatedCard() override;

  // The backend interface.
  ipu_driver::SysResult<int> open_device(const char* path) override;
  void close_device(int descriptor) override;
  ipu_driver::SysResult<void*> map_register_window(int descriptor, std::size_t size) override;
  void unmap_register_window(void* base, std::size_t size) override;
  std::uint32_t read_register(void* base, std::uint32_t offset) override;
  void write_register(void* base, std::uint32_t offset, std::uint32_t value) override;
  int ioctl(int descriptor, unsigned long request, std::uintptr_t argument) override;
  ipu_driver::SysResult<void*> map_anonymous(std::size_t size) override;
  void unmap_anonymous(void* base, std::size_t size) override;
  std::size_t page_size() override { return 4096; }
  int block_all_signals() override;
  void sleep_for(std::chrono::nanoseconds duration) override { clock_.sleep_for(duration); }
  Clock::time_point now() override { return clock_.now(); }

  // Fault switches and the test clock.
  Faults& faults() noexcept { return faults_; }
  TestClock& clock() noexcept { return clock_; }
  // The kernel build settings the tiles' native kernels start from.
  KernelSettings& kernel_settings() noexcept { return kernel_settings_; }

  // What the card holds, for tests and later stages of the card.
  std::uint32_t register_value(std::uint32_t offset);            // as a read sees it, without journaling
  void set_register(std::uint32_t offset, std::uint32_t value);  // raw store, no reaction
  TileState& tile(std::uint16_t physical_tile);                  // made on first use
  const TileState* find_tile(std::uint16_t physical_tile) const;
  std::size_t tile_count() const noexcept { return tiles_.size(); }

  const std::map<std::uint32_t, HostBuffer>& host_buffers() const noexcept { return host_buffers_; }
  // Loading: the secondary bootloader the autoloader took, the tiles it
  // went to, the tiles loaded through frames and the initial mark.
  const std::vector<std::uint8_t>& bootloader_image() const noexcept { return bootloader_; }
  std::uint32_t bootloader_tiles() const noexcept { return bootloader_tiles_; }
  const std::vector<std::uint16_t>& loaded_tiles() const noexcept { return loaded_tiles_; }
  std::uint32_t batches_taken() const noexcept { return batches_taken_; }
  std::optional<std::uint32_t> initial_mark() const noexcept { return initial_mark_; }
  RunState run_state() const noexcept { return state_; }
  // Test set-up: the state after a load whose initial mark was taken, so a
  // host session can start without loading tiles.
  void start_application();

  // The host exchange the tiles run; without one every hand-over is
  // acknowledged and moves no data. The program's tile layouts go to the tiles.
  void set_device_program(DeviceProgram program);
  // The attached bytes at `offset` of the device program's host space, as
  // the tiles address the host; nothing when the range lies in no attached
  // page. Safe to call from tiles running in parallel.
  std::optional<std::span<std::uint8_t>> host_space_bytes(std::uint64_t offset, std::uint64_t length);
  // Hand-overs acknowledged and command words read, in order.
  std::uint64_t hand_overs_taken() const noexcept { return hand_overs_; }
  const std::vector<std::uint32_t>& commands_read() const noexcept { return commands_; }
  // Driver behaviour the card refused and faults of the tiles' execution (the
  // card then never acknowledges).
  const std::vector<std::string>& protocol_errors() const noexcept { return protocol_errors_; }

  const std::vector<IoctlCall>& ioctl_journal() const noexcept { return ioctls_; }
  const std::vector<RegisterWrite>& write_journal() const noexcept { return writes_; }
  void clear_journals();

  int open_descriptors() const noexcept { return open_descriptor_ >= 0 ? 1 : 0; }
  int mapped_windows() const noexcept { return mapped_windows_; }
  std::size_t anonymous_mappings() const noexcept { return anonymous_.size(); }
  bool attached() const noexcept { return attached_; }
  bool monitoring() const noexcept { return monitoring_; }
  bool reset_done() const noexcept { return reset_done_; }
  bool signals_blocked() const noexcept { return signals_blocked_; }
  std::uint32_t secondary_id() const noexcept { return secondary_id_; }
  std::uint64_t buffers_released_on_close() const noexcept { return buffers_released_on_close_; }

 private:
  int answer_request(unsigned long request, std::uintptr_t argument);
  int answer_mailbox(std::uintptr_t argument);
  int attach_host_buffer(std::uintptr_t argument);
  std::uint32_t read_debug_block(std::uint32_t offset);
  void write_debug_block(std::uint32_t offset, std::uint32_t value);
  void run_instruction(std::uint16_t tile_number, TileState& tile, std::uint32_t word);
  std::uint32_t instruction_error(TileState& tile, std::uint32_t word);
  // Loading (bootloader.cpp).
  bool react_to_control(std::uint32_t offset, std::uint32_t value);
  void start_autoloader(std::uint32_t value);
  void take_mark(std::uint32_t value);
  bool take_batch();
  bool take_slot(std::span<const std::uint8_t> transport, std::uint32_t slot);
  // Host exchange (host_exchange.cpp).
  void take_hand_over();
  bool run_step();
  bool run_compute(const DeviceCall& call);
  bool run_tiles(const DeviceCall& call, const std::function<void()>& step);
  bool move_batch(const DeviceBatch& batch, bool to_tiles);
  void finish_invocation();
  void skip_empty_invocations();
  void complete();
  std::optional<std::span<std::uint8_t>> host_bytes(std::uint32_t buffer, std::uint64_t offset,
                                                    std::uint64_t length);
  void refuse(std::string message);

  std::string device_path_;
  Faults faults_;
  KernelSettings kernel_settings_;
  TestClock clock_;
  std::vector<std::uint32_t> window_;
  absl::flat_hash_map<std::uint16_t, std::unique_ptr<TileState>> tiles_;
  std::map<std::uint32_t, HostBuffer> host_buffers_;
  std::map<void*, std::size_t> anonymous_;
  std::vector<IoctlCall> ioctls_;
  std::vector<RegisterWrite> writes_;
  int open_descriptor_ = -1;
  int next_descriptor_ = 100;
  int mapped_windows_ = 0;
  bool attached_ = false;
  bool monitoring_ = true;
  bool reset_done_ = false;
  bool signals_blocked_ = false;
  std::uint32_t secondary_id_ = 0;
  std::uint64_t buffers_released_on_close_ = 0;

  RunState state_ = RunState::Idle;
  std::vector<std::uint32_t> autoloader_words_;
  std::uint32_t autoloader_descriptor_ = 0;
  std::vector<std::uint8_t> bootloader_;
  std::uint32_t bootloader_tiles_ = 0;
  std::vector<std::uint16_t> loaded_tiles_;
  std::uint32_t batches_taken_ = 0;
  std::optional<std::uint32_t> initial_mark_;
  std::optional<DeviceProgram> program_;
  std::size_t call_ = 0;          // running call of the program
  std::uint32_t invocation_ = 0;  // its invocation
  std::uint32_t step_ = 0;        // next hand-over within the invocation
  std::uint64_t hand_overs_ = 0;
  std::vector<std::uint32_t> commands_;
  std::vector<std::string> protocol_errors_;
  bool execution_stopped_ = false;  // the tiles faulted; nothing more is acknowledged
};

}  // namespace emulated_card
