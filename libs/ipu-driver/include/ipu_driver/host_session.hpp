// HostSession: the host side of the host exchange. It lays the application's
// host pages out in one page arena, attaches them as host buffers, performs
// the startup rendezvous and runs host calls phase by phase over HSP register
// 0x3030: input batches are copied into the pages before their hand-over,
// output batches are captured from the pages after the device has written
// them, and `collect` returns a call's outputs. The host runner makes one
// session per device run; releasing it detaches its host buffers, then unmaps
// the arena.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "ipu_driver/device.hpp"
#include "ipu_driver/host_buffer.hpp"
#include "ipu_package/host_exchange.hpp"

namespace ipu_driver {

// Where a page lies in the arena.
struct PagePlacement {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
using PageTable = std::map<std::uint32_t, PagePlacement>;

// The outputs of the last invoked call and how many of its output transfers
// have been captured (also the index of the next one to capture).
struct DeferredOutput {
  std::vector<std::uint8_t> bytes;
  std::uint64_t captured = 0;
};

// The optional random delay before every host hand-over: a wyrand generator
// state (the seed) and the largest delay.
struct HostWriteJitter {
  std::uint64_t state = 0;
  std::chrono::nanoseconds max_delay{0};
};

// One uniform, unbiased draw from 0..=max with a wyrand generator; advances
// the state.
std::uint64_t draw_uniform(std::uint64_t& state, std::uint64_t max) noexcept;

// Lays pages out at page-size multiples in list order; Invalid "host page
// arena is too large" on overflow. Returns the table and the arena length.
std::pair<PageTable, std::uint64_t> lay_out_pages(const std::vector<ipu_package::HostPage>& pages,
                                                  std::uint64_t page_size);

// Captures one output transfer from the arena into the deferred output.
void capture_output_slice(const HostBuffer& arena, const PageTable& pages, DeferredOutput& output,
                          const ipu_package::HostTransfer& transfer);

class HostSession {
 public:
  // Invalid "invalid host page size", "host page arena is too large"; Io
  // "allocate pinned host buffer".
  HostSession(Device& device, ipu_package::HostExchange exchange);
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;
  ~HostSession();

  // Set by the runner between construction and start.
  void set_jitter(std::optional<HostWriteJitter> jitter) { jitter_ = jitter; }

  // The startup rendezvous, attaching the pages on the way.
  void start();
  // Attaches every page to attach, in order; rolls its own attachments back
  // when one fails.
  void attach();

  // Runs one call phase by phase with these input bytes; its outputs wait in
  // the session until `collect`. Returns a copy of the call.
  ipu_package::HostCall invoke_streaming_deferred(std::string_view name, std::span<const std::uint8_t> input);
  // The outputs of the call: the deferred ones completed, or all read afresh.
  std::vector<std::uint8_t> collect(const ipu_package::HostCall& call);

  void write_command(std::uint32_t command);
  void delay_host_write();

  // Inspection for the runner's diagnostics and the tests.
  const PageTable& page_table() const noexcept { return pages_; }
  const std::vector<std::uint32_t>& attached_pages() const noexcept { return attached_; }
  const HostBuffer& arena() const noexcept { return arena_; }
  const std::optional<DeferredOutput>& deferred_output() const noexcept { return deferred_; }

 private:
  void hand_over(std::uint32_t phase, std::uint32_t phases, std::string_view name);
  void copy_input_batch(std::span<const ipu_package::HostTransfer> batch,
                        std::span<const std::uint8_t> input);
  void release() noexcept;

  ipu_package::HostExchange exchange_;
  PageTable pages_;
  std::vector<std::uint32_t> attached_;
  std::optional<DeferredOutput> deferred_;
  std::optional<HostWriteJitter> jitter_;
  Device& device_;
  HostBuffer arena_;
};

// Cuts a transfer list by its batch ends; empty ends mean one batch per
// transfer.
std::vector<std::span<const ipu_package::HostTransfer>> host_batches(
    const std::vector<ipu_package::HostTransfer>& transfers, const std::vector<std::uint32_t>& ends);

// The largest host offset + length over the transfers (0 for none).
std::uint64_t host_bytes_size(const std::vector<ipu_package::HostTransfer>& transfers);

}  // namespace ipu_driver
