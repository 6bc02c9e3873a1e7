// The emulated card's side of the host exchange: the page rendezvous, the
// hand-overs of each host call run as the device program's steps, and the
// final acknowledgement (PROTOCOL.md, "Host exchange").
#include <fmt/format.h>

#include <cstring>

#include "emulated_card/card.hpp"
#include "emulated_card/execution_error.hpp"
#include "ipu_exchange/tile_memory_map.hpp"

namespace emulated_card {
namespace {

using ipu_exchange::tile_memory::kWindowEnd;
using ipu_exchange::tile_memory::kWindowStart;

// Drives the card through a host program's hand-overs, taking the run from the page rendezvous
// through every step of every invocation of each device call to the final acknowledgement.
// take_hand_over is the entry point and calls run_step for the current step. run_step reads the
// command word on an invocation's first step, then moves an input batch, runs compute or moves an
// output batch. finish_invocation and skip_empty_invocations advance the call, invocation and step
// counters, and complete traps the tiles. A refusal or a stop leaves the hand-over unacknowledged.
constexpr std::uint32_t kHspSync2 = 0x3030;

}  // namespace

void EmulatedCard::take_hand_over() {
  if (execution_stopped_) return;  // a stopped card acknowledges nothing more
  switch (state_) {
    case RunState::AwaitingPages:
      // The injected stall returns before the acknowledgement at the end, leaving the card waiting
      // for pages.
      if (faults_.stall_page_rendezvous) return;
      if (program_) {
        // Every page the program attaches must already be in host_buffers_; the first missing one
        // refuses the rendezvous.
        for (std::uint32_t id : program_->attached_page_ids) {
          if (!host_buffers_.contains(id))
            return refuse(fmt::format("page {} not attached at the rendezvous", id));
        }
      }
      state_ = RunState::Exchanging;
      // Counters restart at the first step of the first invocation of the first call.
      // skip_empty_invocations may then pass over calls with nothing to hand over, even straight
      // to AwaitingFinal.
      call_ = invocation_ = step_ = 0;
      skip_empty_invocations();
      break;
    case RunState::Exchanging:
      if (program_) {
        const DeviceCall& call = program_->calls[call_];
        const auto& stall = faults_.stalled_hand_over;
        // A matching injected stall holds back this one step without running it or acknowledging.
        if (stall && stall->call == call.name && stall->invocation == invocation_ && stall->phase == step_)
          return;
        if (!run_step()) return;
        // After this invocation's last step, the invocation ends and the counters move on to the
        // next step that needs a hand-over.
        if (++step_ == call.hand_overs()) {
          finish_invocation();
          if (execution_stopped_) return;
          skip_empty_invocations();
        }
      }
      break;
    case RunState::AwaitingFinal:
      if (faults_.stall_final_acknowledgement) return;
      complete();
      break;
    default:
      return;  // nobody takes the hand-over
  }
  // The acknowledgement counts the hand-over and clears the sync word; window_ is indexed in
  // words, hence the division by four. A stop during this hand-over skips both.
  if (execution_stopped_) return;
  ++hand_overs_;
  window_[kHspSync2 / 4] = 0;
}

bool EmulatedCard::run_step() {
  const DeviceCall& call = program_->calls[call_];
  // The first step of each invocation reads the four-byte command word from the command page. It
  // records the word even when wrong, and refuses unless it equals the call's command word.
  if (step_ == 0) {
    auto slot = host_bytes(program_->command_page, program_->command_offset, 4);
    if (!slot) return refuse("command slot outside the attached command page"), false;
    std::uint32_t command;
    std::memcpy(&command, slot->data(), sizeof command);
    commands_.push_back(command);
    if (command != call.command_word) {
      return refuse(fmt::format("command word {} where call {} expects {}", command, call.name,
                                call.command_word)),
             false;
    }
  }
  // Steps interleave: with two input batches inputs is 4. Steps 0 and 2 move input batches 0 and
  // 1, steps 1 and 3 move nothing, and step 4 runs compute. Steps 5 and 7 then move output batches
  // 0 and 1, and step 6 moves nothing.
  const std::uint32_t inputs = 2 * static_cast<std::uint32_t>(call.input_batches.size());
  const bool moves = step_ < inputs ? step_ % 2 == 0 : step_ > inputs && (step_ - inputs - 1) % 2 == 0;
  if (step_ == inputs) return run_compute(call);
  if (!moves) return true;
  // A program with host_phases runs its own phase code on moving steps in place of the batch
  // copies.
  if (program_->host_phases) {
    return run_tiles(call, [&] { program_->host_phases(*this, call, invocation_, step_); });
  }
  if (step_ < inputs) return move_batch(call.input_batches[step_ / 2], true);
  return move_batch(call.output_batches[(step_ - inputs - 1) / 2], false);
}

// Treats the program's host space pages as one range laid end to end, and a range must fit within
// one page. With pages of 100 and 200 bytes, offset 150 length 50 maps to offset 50 of the second
// page, while length 151 yields nothing.
std::optional<std::span<std::uint8_t>> EmulatedCard::host_space_bytes(std::uint64_t offset,
                                                                       std::uint64_t length) {
  if (!program_) return std::nullopt;
  std::uint64_t start = 0;
  for (const HostSpacePage& page : program_->host_space) {
    if (offset < start + page.size) {
      if (length > start + page.size - offset) return std::nullopt;
      return host_bytes(page.page_id, offset - start, length);
    }
    start += page.size;
  }
  return std::nullopt;
}

bool EmulatedCard::move_batch(const DeviceBatch& batch, bool to_tiles) {
  // Transfers run in order; a refused transfer leaves the earlier ones of the batch already done.
  for (const DeviceTransfer& transfer : batch) {
    auto bytes = host_bytes(transfer.page_id, transfer.page_offset, transfer.length);
    if (!bytes) {
      return refuse(fmt::format("page {} bytes {}+{} not attached", transfer.page_id, transfer.page_offset,
                                transfer.length)),
             false;
    }
    const std::uint64_t end = std::uint64_t{transfer.tile_address} + transfer.length;
    if (transfer.tile_address < kWindowStart || end > kWindowEnd || transfer.tile >= kDebugTiles) {
      return refuse(fmt::format("tile {} address 0x{:x} outside tile memory", transfer.tile,
                                transfer.tile_address)),
             false;
    }
    TileMemory& memory = tile(transfer.tile).memory;
    // Input batches write the host bytes into the tile; output batches read the tile into the host
    // span.
    if (to_tiles) {
      memory.write(transfer.tile_address, *bytes);
    } else {
      memory.read(transfer.tile_address, *bytes);
    }
  }
  return true;
}

bool EmulatedCard::run_compute(const DeviceCall& call) {
  if (!program_->compute) return true;
  return run_tiles(call, [&] { program_->compute(*this, call, invocation_); });
}

// Only ExecutionError is caught: it stops execution for good and refuses, so take_hand_over
// returns without acknowledging.
bool EmulatedCard::run_tiles(const DeviceCall& call, const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (const ExecutionError& error) {
    execution_stopped_ = true;
    refuse(fmt::format("the tiles stopped in call {} invocation {}: {}", call.name, invocation_,
                       error.display()));
    return false;
  }
}

void EmulatedCard::finish_invocation() {
  const DeviceCall& call = program_->calls[call_];
  // A call without output batches has its compute run here as the invocation ends; the result is
  // not checked here, but a failure sets execution_stopped_, which the callers test.
  if (call.output_batches.empty()) run_compute(call);
  step_ = 0;
  // After the call's last invocation the next call starts at invocation 0.
  if (++invocation_ >= call.invocations) {
    ++call_;
    invocation_ = 0;
  }
}

void EmulatedCard::skip_empty_invocations() {
  if (!program_) return;
  while (call_ < program_->calls.size() &&
         (program_->calls[call_].hand_overs() == 0 || program_->calls[call_].invocations == 0)) {
    if (program_->calls[call_].invocations == 0) {
      ++call_;
    } else {
      finish_invocation();
      if (execution_stopped_) return;
    }
  }
  if (call_ == program_->calls.size()) state_ = RunState::AwaitingFinal;
}

void EmulatedCard::complete() {
  if (program_ && program_->completion) {
    const auto [completion_tile, address] = *program_->completion;
    // The card writes 1 to the completion word itself unless the tiles store it. It then traps the
    // completion tile and afterwards each loaded tile.
    if (!program_->tiles_store_completion) tile(completion_tile).memory.write_word(address, 1);
    tile(completion_tile).trap(0, 0, 0);
  }
  for (std::uint16_t t : loaded_tiles_) tile(t).trap(0, 0, 0);
  state_ = RunState::Completed;
}

}  // namespace emulated_card
