// The page arena, attachment, the startup rendezvous and streamed host calls.
#include "ipu_driver/host_session.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include "ipu_common/checked.hpp"
#include "ipu_common/log.hpp"
#include "ipu_driver/registers.hpp"

namespace ipu_driver {
namespace {

constexpr std::string_view kTarget = "ipu_driver";

void fence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// The arena bytes of one transfer; Invalid `missing` for an unknown page and
// "host transfer outside page {}" for one that reaches past its page.
std::uint8_t* page_bytes(const HostBuffer& arena, const PageTable& pages,
                         const ipu_package::HostTransfer& transfer, const char* missing) {
  auto page = pages.find(transfer.page_id);
  if (page == pages.end()) throw DriverError::invalid(missing);
  // checked_add rejects an offset plus length that wraps past 64 bits, so a huge length cannot
  // slip under the page size.
  const auto end = ipu_common::checked_add(transfer.page_offset, transfer.length);
  if (!end || *end > page->second.size) {
    throw DriverError::invalid(fmt::format("host transfer outside page {}", transfer.page_id));
  }
  return arena.data() + page->second.offset + transfer.page_offset;
}

void copy_output(const HostBuffer& arena, const PageTable& pages, std::vector<std::uint8_t>& output,
                 const ipu_package::HostTransfer& transfer) {
  const std::uint8_t* source = page_bytes(arena, pages, transfer, "missing output page");
  // Same overflow-safe test against the output vector, e.g. host_offset 8 with length 8 needs an
  // output of at least 16 bytes.
  const auto end = ipu_common::checked_add(transfer.host_offset, transfer.length);
  if (!end || *end > output.size())
    throw DriverError::invalid("host output transfer outside the call's output");
  std::memcpy(output.data() + transfer.host_offset, source, transfer.length);
}

}  // namespace

// Advances state by a fixed increment, multiplies it in 128 bits by itself XOR a fixed constant
// and folds the high and low halves into one 64-bit draw; the result lies in [0, max] inclusive.
std::uint64_t draw_uniform(std::uint64_t& state, std::uint64_t max) noexcept {
  auto next = [&state] {
    state += 0xa0761d6478bd642fULL;
    const unsigned __int128 product = static_cast<unsigned __int128>(state) * (state ^ 0xe7037ed1a0b428dbULL);
    return static_cast<std::uint64_t>(product >> 64) ^ static_cast<std::uint64_t>(product);
  };
  // range = max + 1 would wrap to 0 here, and a full 64-bit draw is already uniform.
  if (max == UINT64_MAX) return next();
  // Lemire's multiply-and-reject: draws in the biased low band are redrawn.
  const std::uint64_t range = max + 1;
  // (0 - range) % range is 2^64 mod range; for max 5, range 6 gives threshold 4, so draws whose
  // low half is 0..3 are rejected and the high half of next() * 6 lands in 0..5 with equal weight.
  const std::uint64_t threshold = (0 - range) % range;
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(next()) * range;
    if (static_cast<std::uint64_t>(product) >= threshold) return static_cast<std::uint64_t>(product >> 64);
  }
}

// Places pages one after another, each starting at the next multiple of page_size, which the
// caller guarantees is a power of two. With page_size 4096 and sizes 100 then 5000, offsets are 0
// and 4096 and the returned length is 9096.
std::pair<PageTable, std::uint64_t> lay_out_pages(const std::vector<ipu_package::HostPage>& pages,
                                                  std::uint64_t page_size) {
  PageTable table;
  std::uint64_t end = 0;
  for (const auto& page : pages) {
    const auto rounded = ipu_common::checked_add(end, page_size - 1);
    if (!rounded) throw DriverError::invalid("host page arena is too large");
    // Clearing the low bits rounds end up to the next page boundary; an already aligned end stays
    // put.
    const std::uint64_t offset = *rounded & ~(page_size - 1);
    const auto page_end = ipu_common::checked_add(offset, page.size);
    if (!page_end) throw DriverError::invalid("host page arena is too large");
    // A repeated page_id overwrites the earlier placement, while the bytes reserved for it stay in
    // the arena.
    table[page.page_id] = PagePlacement{offset, page.size};
    end = *page_end;
  }
  // An empty page list still yields length 1, so the arena allocation never asks for zero bytes.
  return {std::move(table), std::max<std::uint64_t>(end, 1)};
}

void capture_output_slice(const HostBuffer& arena, const PageTable& pages, DeferredOutput& output,
                          const ipu_package::HostTransfer& transfer) {
  if (!pages.contains(transfer.page_id)) throw DriverError::invalid("missing output page");
  // Orders the arena reads after the sync-register wait that preceded this call.
  fence();
  copy_output(arena, pages, output.bytes, transfer);
  // captured counts transfers in the order they were taken, which collect uses as the index of the
  // first transfer still to copy.
  ++output.captured;
}

// ends holds cumulative end indices into transfers; with 5 transfers and ends {2, 5} the batches
// are [0,2) and [2,5). Transfers past the last end fall in no batch.
std::vector<std::span<const ipu_package::HostTransfer>> host_batches(
    const std::vector<ipu_package::HostTransfer>& transfers, const std::vector<std::uint32_t>& ends) {
  std::vector<std::span<const ipu_package::HostTransfer>> batches;
  const std::span<const ipu_package::HostTransfer> all(transfers);
  // Without ends, each transfer forms its own one-element batch.
  if (ends.empty()) {
    for (std::size_t i = 0; i < all.size(); ++i) batches.push_back(all.subspan(i, 1));
    return batches;
  }
  std::size_t start = 0;
  for (std::uint32_t end : ends) {
    // Ends must not decrease or exceed the transfer count; an equal pair yields an empty batch.
    if (end < start || end > all.size()) throw DriverError::invalid("invalid host batch ends");
    batches.push_back(all.subspan(start, end - start));
    start = end;
  }
  return batches;
}

// Size of the host-side byte range the transfers cover: the largest host_offset + length, 0 for no
// transfers, and UINT64_MAX when a pair overflows, which then fails the callers' size checks.
std::uint64_t host_bytes_size(const std::vector<ipu_package::HostTransfer>& transfers) {
  std::uint64_t size = 0;
  for (const auto& transfer : transfers) {
    size =
        std::max(size, ipu_common::checked_add(transfer.host_offset, transfer.length).value_or(UINT64_MAX));
  }
  return size;
}

HostSession::HostSession(Device& device, ipu_package::HostExchange exchange)
    : exchange_(std::move(exchange)), device_(device), arena_([&] {
        const std::uint64_t page_size = device.backend().page_size();
        // The rounding in lay_out_pages masks with page_size - 1, which needs a nonzero power of
        // two.
        if (page_size == 0 || !std::has_single_bit(page_size))
          throw DriverError::invalid("invalid host page size");
        auto [table, length] = lay_out_pages(exchange_.pages, page_size);
        pages_ = std::move(table);
        // On targets where size_t is narrower than 64 bits, a layout that does not fit is refused
        // instead of truncated.
        if (length > SIZE_MAX) throw DriverError::invalid("host page arena is too large");
        return HostBuffer::allocate(device.backend(), static_cast<std::size_t>(length));
      }()) {
  // Every page starts zeroed, including the command slot before the first write_command.
  std::memset(arena_.data(), 0, arena_.size());
}

HostSession::~HostSession() { release(); }

// Detaches in reverse attach order and empties attached_, so a second call does nothing.
void HostSession::release() noexcept {
  while (!attached_.empty()) {
    device_.detach_buffer(attached_.back());
    attached_.pop_back();
  }
}

void HostSession::attach() {
  ipu_common::log::info(kTarget, "attaching host exchange pages",
                        {{"pages", exchange_.attached_page_ids.size()}});
  // Clears any buffers left attached on the device before this session's pages are attached.
  device_.detach_all_buffers();
  for (std::uint32_t id : exchange_.attached_page_ids) {
    auto page = pages_.find(id);
    if (page == pages_.end()) throw DriverError::invalid(fmt::format("missing host page {}", id));
    device_.write_config(kHostBufferControl, kHostBufferControlValue);
    try {
      device_.attach_buffer(id, arena_.data() + page->second.offset, page->second.size);
    } catch (const DriverError&) {
      // Undoes only the attachments this session made before the failing one, then rethrows the
      // original error.
      release();
      throw;
    }
    attached_.push_back(id);
  }
}

// Startup rendezvous: raise HSP sync 1, wait for sync 2 to read 0, attach the pages, then raise
// sync 2 and wait for it to read 0 again. Each raise can be preceded by a jitter delay.
void HostSession::start() {
  ipu_common::log::info(kTarget, "starting host exchange session", {{"startup_mark", exchange_.final_mark}});
  device_.write_config(kHostBufferControl, kHostBufferControlValue);
  delay_host_write();
  device_.write_sync_mark(kHspSync1, 1);
  device_.wait_mark(kHspSync2, 0, kMarkTimeout);
  attach();
  delay_host_write();
  device_.write_sync_mark(kHspSync2, 1);
  device_.wait_mark(kHspSync2, 0, kMarkTimeout);
  ipu_common::log::info(kTarget, "host exchange session started");
}

void HostSession::write_command(std::uint32_t command) {
  auto page = pages_.find(exchange_.command_page);
  if (page == pages_.end()) throw DriverError::invalid("missing command page");
  // The 4-byte slot must lie fully inside the command page; offset plus 4 is checked for overflow
  // first.
  const auto end = ipu_common::checked_add<std::uint64_t>(exchange_.command_offset, 4);
  if (!end || *end > page->second.size) throw DriverError::invalid("command slot outside its page");
  std::uint8_t bytes[4];
  // Stores the word little-endian whatever the host byte order: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(command >> (8 * i));
  std::memcpy(arena_.data() + page->second.offset + exchange_.command_offset, bytes, sizeof bytes);
  // Orders the command bytes before the sync-register writes that follow.
  fence();
}

void HostSession::delay_host_write() {
  // Without jitter configured there is no delay at all.
  if (!jitter_) return;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(jitter_->max_delay).count();
  // A negative max_delay counts as 0, which makes draw_uniform return 0.
  const std::uint64_t max = micros < 0 ? 0 : static_cast<std::uint64_t>(micros);
  const std::uint64_t delay = draw_uniform(jitter_->state, max);
  ipu_common::log::trace(kTarget, "delaying host synchronization write", {{"delay_micros", delay}});
  // Caps the draw at the largest microsecond count so the signed duration cannot turn negative.
  const std::uint64_t capped = std::min<std::uint64_t>(delay, std::chrono::microseconds::max().count());
  device_.backend().sleep_for(std::chrono::microseconds(capped));
}

void HostSession::copy_input_batch(std::span<const ipu_package::HostTransfer> batch,
                                   std::span<const std::uint8_t> input) {
  for (const auto& transfer : batch) {
    std::uint8_t* target = page_bytes(arena_, pages_, transfer, "missing input page");
    // invoke_streaming_deferred has checked input.size() against the largest host_offset + length,
    // so every source range here lies inside input.
    std::memcpy(target, input.data() + transfer.host_offset, transfer.length);
  }
}

void HostSession::hand_over(std::uint32_t phase, std::uint32_t phases, std::string_view name) {
  delay_host_write();
  device_.write_sync_mark(kHspSync2, 1);
  try {
    device_.wait_mark(kHspSync2, 0, kMarkTimeout);
  } catch (const DriverError& error) {
    // Wraps the wait failure with call name and phase, e.g. "host call foo phase 3/8: ...".
    throw DriverError::timeout(
        fmt::format("host call {} phase {}/{}: {}", name, phase, phases, error.display()));
  }
}

ipu_package::HostCall HostSession::invoke_streaming_deferred(std::string_view name,
                                                             std::span<const std::uint8_t> input) {
  // Only a complete attach leaves attached_ the same size as the configured page list.
  if (attached_.size() != exchange_.attached_page_ids.size()) {
    throw DriverError::invalid("host session not attached");
  }
  auto found = std::ranges::find(exchange_.calls, name, &ipu_package::HostCall::name);
  if (found == exchange_.calls.end()) throw DriverError::invalid(fmt::format("unknown host call {}", name));
  // Copied so the caller gets the call's description back for collect.
  ipu_package::HostCall call = *found;
  const std::uint64_t input_size = host_bytes_size(call.input_transfers);
  if (input.size() != input_size)
    throw DriverError::invalid(fmt::format("{} expects {} bytes", name, input_size));
  const auto inputs = host_batches(call.input_transfers, call.input_batch_ends);
  const auto outputs = host_batches(call.output_transfers, call.output_batch_ends);

  // Replaces any earlier deferred output; its bytes are dropped.
  deferred_ = DeferredOutput{std::vector<std::uint8_t>(host_bytes_size(call.output_transfers), 0), 0};
  write_command(call.command_word);
  ipu_common::log::info(kTarget, "invoking streaming host exchange call",
                        {{"call", call.name}, {"command", call.command_word}, {"phases", call.phases}});

  for (std::uint32_t phase = 0; phase < call.phases; ++phase) {
    device_.wait_mark(kHspSync2, 0, kMarkTimeout);
    // Even phases carry data and odd phases only hand over. With 2 input and 2 output batches,
    // phases 0 and 2 copy inputs 0 and 1, phase 4 (p == 2) moves nothing, and phases 6 and 8
    // capture outputs 0 and 1.
    if (phase % 2 == 0) {
      const std::size_t p = phase / 2;
      if (p < inputs.size()) {
        copy_input_batch(inputs[p], input);
      } else if (p > inputs.size() && p - inputs.size() - 1 < outputs.size()) {
        for (const auto& transfer : outputs[p - inputs.size() - 1]) {
          capture_output_slice(arena_, pages_, *deferred_, transfer);
        }
      }
      fence();
    }
    hand_over(phase, call.phases, call.name);
  }
  return call;
}

std::vector<std::uint8_t> HostSession::collect(const ipu_package::HostCall& call) {
  // Taking deferred_ out clears it, so a second collect for the same call copies every output
  // transfer again.
  std::optional<DeferredOutput> deferred = std::exchange(deferred_, std::nullopt);
  if (deferred) {
    // Resumes at the first transfer not captured during the phases, relying on output batches
    // covering transfers in order from index 0.
    for (std::size_t i = deferred->captured; i < call.output_transfers.size(); ++i) {
      capture_output_slice(arena_, pages_, *deferred, call.output_transfers[i]);
    }
    return std::move(deferred->bytes);
  }
  // Without a deferred capture, builds the whole output from the arena in one pass.
  std::vector<std::uint8_t> output(host_bytes_size(call.output_transfers), 0);
  fence();
  for (const auto& transfer : call.output_transfers) copy_output(arena_, pages_, output, transfer);
  return output;
}

}  // namespace ipu_driver
