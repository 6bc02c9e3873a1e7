/*
 * Backs each emulated tile with sparse byte memory and per-context run state. TileMemory keeps
 * fixed-size pages in a map keyed by page number and creates a page only when nonzero bytes land
 * on it, so unwritten addresses read as zero. Word access goes through the byte read and write in
 * host byte order. run, trap and deactivate set the context flags that context_states packs two
 * bits per context.
 */
#include "emulated_card/tile_state.hpp"

#include <algorithm>
#include <cstring>

namespace emulated_card {

std::uint32_t TileMemory::read_word(std::uint32_t address) const {
  std::uint8_t bytes[4];
  read(address, bytes);
  std::uint32_t value;
  // The bytes are reinterpreted in host byte order; write_word uses the same order, so a round
  // trip returns the value unchanged.
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

void TileMemory::write_word(std::uint32_t address, std::uint32_t value) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &value, sizeof value);
  write(address, bytes);
}

void TileMemory::read(std::uint32_t address, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::uint32_t within = at % kPageSize;
    // A range that crosses a page boundary is copied in pieces, one per page, each ending at the
    // page end or at the end of the request.
    const std::size_t length = std::min<std::size_t>(kPageSize - within, out.size() - done);
    auto page = pages_.find(at / kPageSize);
    if (page == pages_.end()) {
      // A page that was never created reads as zeros.
      std::memset(out.data() + done, 0, length);
    } else {
      std::memcpy(out.data() + done, page->second->data() + within, length);
    }
    done += length;
  }
}

void TileMemory::write(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::uint32_t at = address + static_cast<std::uint32_t>(done);
    const std::uint32_t within = at % kPageSize;
    const std::size_t length = std::min<std::size_t>(kPageSize - within, bytes.size() - done);
    const auto* chunk = bytes.data() + done;
    auto found = pages_.find(at / kPageSize);
    // Writing zeros to a missing page would change nothing that reads can see, so no page is
    // allocated.
    if (found == pages_.end() && std::all_of(chunk, chunk + length, [](std::uint8_t b) { return b == 0; })) {
      done += length;  // zeros on an untouched page: it already reads zero
      continue;
    }
    auto& page = found != pages_.end() ? found->second : pages_[at / kPageSize];
    // A new page is value-initialized, so its bytes outside this chunk read as zero.
    if (!page) page = std::make_unique<Page>(Page{});
    std::memcpy(page->data() + within, bytes.data() + done, length);
    done += length;
  }
}

std::uint32_t TileState::context_states() const noexcept {
  std::uint32_t states = 0;
  for (std::uint32_t c = 0; c < kContextCount; ++c) {
    // Bit 2c marks context c active and bit 2c + 1 marks it stopped; for example, contexts 0 and 2
    // running give 0b010001.
    if (contexts[c].active) states |= 1u << (2 * c);
    if (contexts[c].stopped()) states |= 1u << (2 * c + 1);
  }
  return states;
}

void TileState::run(std::uint32_t context) {
  auto& c = contexts.at(context);
  c.active = true;
  // Running clears both trap and hold, so the context no longer reads as stopped.
  c.trapped = false;
  c.held = false;
}

void TileState::trap(std::uint32_t context, std::uint32_t status, std::uint32_t program_counter) {
  auto& c = contexts.at(context);
  // A trap leaves held as it is and records the status and program counter that the debug
  // instructions later read back.
  c.active = true;
  c.trapped = true;
  c.status = status;
  c.program_counter = program_counter;
}

void TileState::deactivate(std::uint32_t context) {
  auto& c = contexts.at(context);
  c.active = false;
  // Deactivating clears the stop reasons as well, so a later run starts from a clean state.
  c.trapped = false;
  c.held = false;
}

}  // namespace emulated_card
