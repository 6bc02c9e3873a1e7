// DeviceProgram: the device side of the host exchange. It lists the host
// calls in the order the device runs them, each with its input and output
// batches resolved to tile addresses (which fix the hand-over steps, and
// which the card copies itself only for hand-built programs without tile
// code), the pages the startup rendezvous expects attached, the host space
// the tiles address, the command slot, the completion word, and the tiles'
// steps: a compute and, for a loaded application, the host phases its tiles
// run (device_execution.hpp). `from_application` derives it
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
// The tiles' side of one input or output hand-over step of a call.
using HostPhaseStep =
    std::function<void(EmulatedCard& card, const DeviceCall& call, std::uint32_t invocation, std::uint32_t step)>;

// A page as the tiles address the host: the pages lie one after another in
// the application's page order (the command page first).
struct HostSpacePage {
  std::uint32_t page_id = 0;
  std::uint64_t size = 0;
};

struct DeviceProgram {
  std::vector<DeviceCall> calls;  // in run order
  std::vector<std::uint32_t> attached_page_ids;
  std::uint32_t command_page = 0;
  std::uint64_t command_offset = 0;
  // Tile and address of the completion word (the first slice of the output
  // binding "runtime-completion"), when the application has one.
  std::optional<std::pair<std::uint16_t, std::uint32_t>> completion;
  ComputeStep compute;
  // When set, the tiles move the data of the input and output steps (their
  // host exchange programs, through `host_space`) and the batches only
  // count the steps; otherwise the card copies the batches itself.
  HostPhaseStep host_phases;
  std::vector<HostSpacePage> host_space;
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
  // ("graph" outputs) laid back to back by extent. The tile layouts come from the tile images and the
  // host space from the pages. Throws
  // ipu_common::Error-derived PackageError::Invalid "host transfer {} of call
  // {} lies in no binding slice" when a transfer cannot be resolved.
  static DeviceProgram from_application(const ipu_package::Application& application);
};

}  // namespace emulated_card
