// DeviceProgram: what the emulated card's tiles do in the host exchange,
// standing in for the host plans and control code a real application carries
// in its tile images. It lists the host calls in the order the device runs
// them, each with its input and output batches resolved to tile addresses,
// the pages the startup rendezvous expects attached, the command slot, the
// completion word and an optional compute step. `from_application` derives it
// from an application's bindings and host exchange (PROTOCOL.md, "Host
// exchange"); tests may also build one by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulated_card/tile_layout.hpp"
#include "ipu_package/application.hpp"

namespace emulated_card {

class EmulatedCard;

// One packet of a host phase: page bytes <-> tile memory.
struct DeviceTransfer {
  std::uint32_t page_id = 0;
  std::uint64_t page_offset = 0;
  std::uint64_t length = 0;
  std::uint16_t tile = 0;
  std::uint32_t tile_address = 0;
};

using DeviceBatch = std::vector<DeviceTransfer>;

struct DeviceCall {
  std::string name;
  std::uint32_t command_word = 0;
  std::uint32_t invocations = 1;
  std::vector<DeviceBatch> input_batches;   // pages -> tiles
  std::vector<DeviceBatch> output_batches;  // tiles -> pages

  // Hand-overs of one invocation: 2 per input batch, and 2 per output batch
  // when there are outputs (the compute hand-over, then each output batch
  // and the bare hand-over after it, the last bare one left out).
  std::uint32_t hand_overs() const noexcept;
};

// The tiles' compute between a call's inputs and its outputs.
using ComputeStep = std::function<void(EmulatedCard& card, const DeviceCall& call, std::uint32_t invocation)>;

struct DeviceProgram {
  std::vector<DeviceCall> calls;  // in run order
  std::vector<std::uint32_t> attached_page_ids;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  // Tile and address of the completion word (the first slice of the output
  // binding "runtime-completion"), when the application has one.
  std::optional<std::pair<std::uint16_t, std::uint32_t>> completion;
  ComputeStep compute;
  // Whether the tiles' own completion routine stores the completion word
  // (the compute runs the loaded tiles); otherwise the card stores it at the
  // final acknowledgement, for programs whose compute is a test's function.
  bool tiles_store_completion = false;
  // Each physical tile's memory layout from its image segments; the card
  // gives them to its tiles when the program is set.
  std::vector<std::pair<std::uint16_t, TileLayout>> layouts;

  // "initialize" (first of that name, once) then "graph" (first of that name,
  // its invocations); each transfer resolved through the slices of the
  // weights ("initialize" inputs), inputs ("graph" inputs) or outputs
  // ("graph" outputs) laid back to back by extent. The tile layouts come from the tile images. Throws
  // ipu_common::Error-derived PackageError::Invalid "host transfer {} of call
  // {} lies in no binding slice" when a transfer cannot be resolved.
  static DeviceProgram from_application(const ipu_package::Application& application);
};

}  // namespace emulated_card
