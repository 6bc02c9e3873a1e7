// The supervisor-state and host-source summaries and the call error text.
#include "ipu_runtime/host_runner/tile_diagnostics.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <vector>

#include "ipu_driver/tile_exception.hpp"

namespace ipu_runtime {
namespace {

using ipu_driver::Device;
using ipu_driver::DriverError;
using ipu_driver::TileException;

// Caps that keep every summary bounded however many tiles there are: at most 8 example tile ids
// per state, 8 supervisor exception texts, 16 active-context texts, 8 milestone words and 16
// host-source words. The full-card test with 1472 tiles relies on them.
constexpr std::size_t kStateExamples = 8;
constexpr std::size_t kExceptionTexts = 8;
constexpr std::size_t kActiveTexts = 16;
constexpr std::size_t kMilestones = 8;
constexpr std::size_t kHostSources = 16;

// Runs one device read and turns a DriverError into an empty result, with its text left in
// `error`. A single failing register or tile then becomes an "error(...)" fragment instead of
// ending the whole diagnostic. Other exception types still propagate. `debug_form` picks debug()
// over display(); worker_text uses it for its Ok/Err texts.
template <typename T>
std::optional<T> attempt(const std::function<T()>& read, std::string& error, bool debug_form = false) {
  try {
    return read();
  } catch (const DriverError& failure) {
    error = debug_form ? failure.debug() : failure.display();
    return std::nullopt;
  }
}

// "m{}=0x{:x}" or "m{}=error({})" for each register, joined by ",".
std::string m_registers(Device& device, std::uint16_t tile, std::uint32_t context,
                        std::initializer_list<std::uint32_t> registers) {
  // Each register is read on its own, so one failure still leaves the other values in the text.
  // For example, {2, 3} with the m3 read failing gives "m2=0x22,m3=error(...)".
  std::vector<std::string> texts;
  for (const auto r : registers) {
    std::string error;
    const auto value =
        attempt<std::uint32_t>([&] { return device.read_tile_m_register(tile, context, r); }, error);
    texts.push_back(value ? fmt::format("m{}=0x{:x}", r, *value) : fmt::format("m{}=error({})", r, error));
  }
  return fmt::format("{}", fmt::join(texts, ","));
}

// Only these two exception kinds get the extra m-register dump, in both the supervisor text and
// the context-1 worker text.
bool address_fault(TileException kind) {
  return kind == TileException::Conflict || kind == TileException::InvalidAddr;
}

// Builds "tile:kind@pc" for context 0. The program counter is read first, and its failure only
// becomes part of the text. A failed status read returns early with both errors. For an address
// fault the text gains m2, m3, m4, m5, m10, m11 and m15 in brackets, as in
// "1:TEXCPT_INVALID_ADDR@0x4c300[m2=0x22,...]".
std::string supervisor_exception(Device& device, std::uint16_t tile) {
  std::string error;
  const auto pc_value =
      attempt<std::uint32_t>([&] { return device.read_tile_program_counter(tile, 0); }, error);
  const auto pc = pc_value ? fmt::format("0x{:x}", *pc_value) : fmt::format("error({})", error);
  // Reusing `error` is harmless: the pc text has already been built from it, so only the status
  // failure needs its new contents.
  const auto status = attempt<std::uint32_t>([&] { return device.read_tile_context_status(tile, 0); }, error);
  if (!status) return fmt::format("{}:status=error({}),pc={}", tile, error, pc);
  const auto kind = ipu_driver::tile_exception_from_status(*status);
  if (address_fault(kind)) {
    return fmt::format("{}:{}@{}[{}]", tile, kind, pc,
                       m_registers(device, tile, 0, {2, 3, 4, 5, 10, 11, 15}));
  }
  return fmt::format("{}:{}@{}", tile, kind, pc);
}

// "Ok(v)" / "Err(text)": a read result in debug form.
std::string debug_result(const std::optional<std::uint32_t>& value, const std::string& error) {
  return value ? fmt::format("Ok({})", *value) : fmt::format("Err({})", error);
}

// Both reads are always tried and use the debug form. If either fails, the text shows both as
// Ok(v)/Err(text). Only context 1 adds its register dump (m0, m1, m2, m3, m9, m12). An address
// fault in another context, such as "c2:TEXCPT_INVALID_ADDR@0x4c200" in the completion test, shows
// no registers.
std::string worker_text(Device& device, std::uint16_t tile, std::uint32_t c) {
  std::string status_error;
  std::string pc_error;
  const auto status =
      attempt<std::uint32_t>([&] { return device.read_tile_context_status(tile, c); }, status_error, true);
  const auto pc =
      attempt<std::uint32_t>([&] { return device.read_tile_program_counter(tile, c); }, pc_error, true);
  if (!status || !pc) {
    return fmt::format("c{}:status={},pc={}", c, debug_result(status, status_error),
                       debug_result(pc, pc_error));
  }
  const auto kind = ipu_driver::tile_exception_from_status(*status);
  if (c == 1 && address_fault(kind)) {
    return fmt::format("c{}:{}@0x{:x}[{}]", c, kind, *pc, m_registers(device, tile, c, {0, 1, 2, 3, 9, 12}));
  }
  return fmt::format("c{}:{}@0x{:x}", c, kind, *pc);
}

// Reads the states of all seven contexts, 0 to 6. Any failed read returns just "tile:error(...)",
// with no partial list. Workers 1 to 6 in state 3 then get a worker text each. The result is
// "tile:[states]/[worker texts]", e.g. "3:[1, 0, 3, 0, 0, 0, 0]/[...c2...]".
std::string active_context(Device& device, std::uint16_t tile) {
  std::vector<std::uint32_t> states;
  for (std::uint32_t c = 0; c <= 6; ++c) {
    std::string error;
    const auto state = attempt<std::uint32_t>([&] { return device.tile_context_state(tile, c); }, error);
    if (!state) return fmt::format("{}:error({})", tile, error);
    states.push_back(*state);
  }
  std::vector<std::string> workers;
  for (std::uint32_t c = 1; c <= 6; ++c) {
    if (states[c] == 3) workers.push_back(worker_text(device, tile, c));
  }
  return fmt::format("{}:{}/{}", tile, states, workers);
}

// The word at `address`, through the supervisor when it is not inactive,
// else through worker context 1 as an inactive context.
std::string tile_word_text(Device& device, std::uint16_t tile, std::uint32_t address,
                           std::string_view format) {
  std::string error;
  // The supervisor's state picks the read path; if the state itself cannot be read, no word read
  // is tried.
  const auto state = attempt<std::uint32_t>([&] { return device.tile_context_state(tile, 0); }, error);
  if (!state) return fmt::format("error({})", error);
  const auto word = attempt<std::uint32_t>(
      [&] {
        return *state != 0 ? device.read_tile_word(tile, address)
                           : device.read_tile_word_from_inactive_context(tile, 1, address);
      },
      error);
  if (!word) return fmt::format("error({})", error);
  // The format arrives at run time, so it goes through vformat. Callers pass "0x{:x}" or
  // "0x{:08x}", so the word prints as 0x1234 or 0x00001234.
  return fmt::vformat(format, fmt::make_format_args(*word));
}

}  // namespace

// Makes one pass over the tiles, reading each supervisor's state. A tile whose physical id does
// not fit in 16 bits, or whose state read fails, only raises `errors` and appears nowhere else.
// Examples keep the first 8 tile ids per state, in tile order.
std::string supervisor_state_summary(Device& device, std::span<const ipu_package::TileImage> tiles) {
  std::array<std::uint64_t, 4> counts{};
  std::array<std::vector<std::uint32_t>, 4> examples;
  std::uint64_t errors = 0;
  std::vector<std::string> exceptions;
  std::vector<std::string> active;
  for (const auto& image : tiles) {
    const auto tile = static_cast<std::uint16_t>(image.physical_tile);
    std::string error;
    const auto state =
        image.physical_tile > UINT16_MAX
            ? std::nullopt
            : attempt<std::uint32_t>([&] { return device.tile_context_state(tile, 0); }, error);
    if (!state) {
      ++errors;
      continue;
    }
    ++counts[*state];
    if (examples[*state].size() < kStateExamples) examples[*state].push_back(image.physical_tile);
    // Exception and active-context texts come only from the first tiles reaching each cap. Later
    // tiles in those states are counted but not read further, which the full-card test checks
    // through tile 8's instruction count.
    if (*state == 3 && exceptions.size() < kExceptionTexts)
      exceptions.push_back(supervisor_exception(device, tile));
    if (*state == 1 && active.size() < kActiveTexts) active.push_back(active_context(device, tile));
  }
  std::vector<std::string> milestones;
  // Milestones are taken for the first 8 tiles whatever their state. Each is the word 4 bytes past
  // the tile's third_loader_word; the completion test writes 0x1234 there on tile 1 and sees
  // "1:0x1234".
  for (std::size_t i = 0; i < tiles.size() && i < kMilestones; ++i) {
    const auto tile = static_cast<std::uint16_t>(tiles[i].physical_tile);
    const auto value = tile_word_text(device, tile, tiles[i].third_loader_word + 4, "0x{:x}");
    milestones.push_back(fmt::format("{}:{}", tiles[i].physical_tile, value));
  }
  return fmt::format(
      "0={} {}, 1={} {}, 2={} {}, 3={} {}, errors={}, supervisor_exceptions={}, active_contexts={}, "
      "milestones={}",
      counts[0], examples[0], counts[1], examples[1], counts[2], examples[2], counts[3], examples[3], errors,
      exceptions, active, milestones);
}

// Walks the inputs and then the outputs, skipping the completion binding, and reads the first word
// of every slice. Once 16 texts exist, `break` leaves only the slice loop, but every later slice
// hits the same check at once, so the cap holds.
std::string host_source_summary(Device& device, const ipu_package::Application& application) {
  std::vector<std::string> texts;
  for (const auto* list : {&application.inputs, &application.outputs}) {
    for (const auto& binding : *list) {
      if (binding.name == kCompletionBinding) continue;
      for (const auto& slice : binding.slices) {
        if (texts.size() == kHostSources) break;
        const auto value = tile_word_text(device, static_cast<std::uint16_t>(slice.physical_tile),
                                          slice.tile_address, "0x{:08x}");
        texts.push_back(
            fmt::format("{}@{}:{:#x}={}", binding.name, slice.physical_tile, slice.tile_address, value));
      }
    }
  }
  return fmt::format("{}", fmt::join(texts, ", "));
}

// Reads the device again while building the message, so both summaries show the tiles as they
// stand after the call failed. It does not re-raise the driver error.
RuntimeError generated_call_error(Device& device, const ipu_package::Application& application,
                                  const ipu_package::HostCall& call, const DriverError& error) {
  return RuntimeError::message(fmt::format(
      "generated host call {}: {}; supervisor states: {}; device outputs: {}", call.name, error.display(),
      supervisor_state_summary(device, application.tiles), host_source_summary(device, application)));
}

}  // namespace ipu_runtime
