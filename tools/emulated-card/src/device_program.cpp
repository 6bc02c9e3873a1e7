// Deriving the device's host exchange program from an application.
#include "emulated_card/device_program.hpp"

#include <algorithm>
#include <map>

#include "ipu_common/checked.hpp"
#include "ipu_package/package_error.hpp"

namespace emulated_card {
namespace {

using ipu_package::Binding;
using ipu_package::HostCall;
using ipu_package::HostTransfer;

// A binding slice placed at its absolute start in the list's host buffer.
struct PlacedSlice {
  std::uint64_t start;  // in the list's host data buffer
  std::uint64_t length;
  std::uint32_t tile;
  std::uint32_t tile_address;
};

// The slices of a binding list keyed by their start in the list's buffer,
// the bindings back to back by extent.
std::map<std::uint64_t, PlacedSlice> place_slices(const std::vector<Binding>& bindings) {
  // Each binding's extent is the furthest end of its slices, zero-length ones included, and the
  // next binding starts there. For example, slices at 0 and 16 of 8 bytes each give an extent of
  // 24, so the next binding starts at 24. Zero-length slices get no entry, and a second slice at
  // the same start is dropped.
  std::map<std::uint64_t, PlacedSlice> placed;
  std::uint64_t base = 0;
  for (const Binding& binding : bindings) {
    std::uint64_t extent = 0;
    for (const auto& slice : binding.slices) {
      extent = std::max(extent, slice.host_offset + slice.length);
      if (slice.length == 0) continue;
      const std::uint64_t start = base + slice.host_offset;
      placed.emplace(start, PlacedSlice{start, slice.length, slice.physical_tile, slice.tile_address});
    }
    base += extent;
  }
  return placed;
}

DeviceTransfer resolve(const std::map<std::uint64_t, PlacedSlice>& slices, const HostCall& call,
                       const HostTransfer& transfer, std::size_t index) {
  // upper_bound finds the first slice starting after the transfer, so the slice before it is the
  // only one that can hold the transfer's start.
  auto after = slices.upper_bound(transfer.host_offset);
  if (after != slices.begin()) {
    const PlacedSlice& slice = std::prev(after)->second;
    const std::uint64_t within = transfer.host_offset - slice.start;
    // The transfer must lie wholly within that slice. For example, a slice at 24 of 16 bytes on
    // tile 5 at 0x5000 takes a transfer at 30 of 8 bytes (6 + 8 <= 16) as tile 5, address 0x5006.
    if (within + transfer.length <= slice.length && slice.tile <= 0xFFFF) {
      return DeviceTransfer{transfer.page_id, transfer.page_offset, transfer.length,
                            static_cast<std::uint16_t>(slice.tile),
                            slice.tile_address + static_cast<std::uint32_t>(within)};
    }
  }
  ipu_package::fail_invalid("host transfer {} of call {} lies in no binding slice", index, call.name);
}

std::vector<DeviceBatch> resolve_batches(const std::map<std::uint64_t, PlacedSlice>& slices,
                                         const HostCall& call, const std::vector<HostTransfer>& transfers,
                                         const std::vector<std::uint32_t>& ends) {
  std::vector<DeviceBatch> batches;
  std::size_t start = 0;
  // Without batch ends, every transfer is its own batch. Otherwise the ends are running exclusive
  // indices, clamped to the transfer count; for example, ends {2, 5} over 5 transfers give [0, 1]
  // and [2, 3, 4].
  const std::size_t count = ends.empty() ? transfers.size() : ends.size();
  for (std::size_t b = 0; b < count; ++b) {
    const std::size_t end = ends.empty() ? b + 1 : std::min<std::size_t>(ends[b], transfers.size());
    DeviceBatch batch;
    for (std::size_t i = start; i < end; ++i) batch.push_back(resolve(slices, call, transfers[i], i));
    batches.push_back(std::move(batch));
    // Start never moves back, so an end below the previous one yields an empty batch.
    start = std::max(start, end);
  }
  return batches;
}

const HostCall* find_call(const ipu_package::Application& application, std::string_view name) {
  auto& calls = application.host_exchange.calls;
  // Returns the first call with that name, or null.
  auto found = std::ranges::find(calls, name, &HostCall::name);
  return found == calls.end() ? nullptr : &*found;
}

}  // namespace

std::uint32_t DeviceCall::hand_overs() const noexcept {
  const auto inputs = static_cast<std::uint32_t>(input_batches.size());
  const auto outputs = static_cast<std::uint32_t>(output_batches.size());
  // Two hand-overs per input batch plus two per output batch; for example, 1 input and 2 output
  // batches give 6.
  return 2 * inputs + (outputs > 0 ? 2 * outputs : 0);
}

DeviceProgram DeviceProgram::from_application(const ipu_package::Application& application) {
  const auto& exchange = application.host_exchange;
  DeviceProgram program;
  program.attached_page_ids = exchange.attached_page_ids;
  program.command_page = exchange.command_page;
  program.command_offset = exchange.command_offset;
  for (const ipu_package::HostPage& page : exchange.pages) program.host_space.push_back({page.page_id, page.size});

  // Initialisation runs once and moves only weights in.
  if (const HostCall* call = find_call(application, "initialize")) {
    const auto weights = place_slices(application.weights);
    program.calls.push_back(
        DeviceCall{call->name,
                   call->command_word,
                   1,
                   resolve_batches(weights, *call, call->input_transfers, call->input_batch_ends),
                   {}});
  }
  // The graph call keeps the application's invocation count. Inputs and outputs are each placed
  // from offset 0 of their own buffer.
  if (const HostCall* call = find_call(application, "graph")) {
    const auto inputs = place_slices(application.inputs);
    const auto outputs = place_slices(application.outputs);
    program.calls.push_back(
        DeviceCall{call->name, call->command_word, call->invocations,
                   resolve_batches(inputs, *call, call->input_transfers, call->input_batch_ends),
                   resolve_batches(outputs, *call, call->output_transfers, call->output_batch_ends)});
  }
  for (const ipu_package::TileImage& image : application.tiles) {
    // Tiles numbered above 0xFFFF get no layout.
    if (image.physical_tile <= 0xFFFF)
      program.layouts.emplace_back(static_cast<std::uint16_t>(image.physical_tile),
                                   TileLayout::from_segments(image.segments));
  }
  for (const Binding& binding : application.outputs) {
    // The first output binding named "runtime-completion" gives, through its first slice, the tile
    // and address where the tiles store completion.
    if (binding.name == "runtime-completion" && !binding.slices.empty() &&
        binding.slices[0].physical_tile <= 0xFFFF) {
      program.completion = std::pair{static_cast<std::uint16_t>(binding.slices[0].physical_tile),
                                     binding.slices[0].tile_address};
      break;
    }
  }
  return program;
}

}  // namespace emulated_card
