// Applications for the driver's loader and session tests and the tests above
// it (host runner, run program): tiles whose images start at
// the secondary loader's address with bytes unique to each tile, and a host
// exchange planned the way the host transfer planner plans it (slices cut
// into packets of at most 4096 bytes, one slot of the data page per tile,
// batches with each tile at most once).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "ipu_package/application.hpp"

namespace ipu_driver::testing {

// A tile image of `code_bytes` at 0x4C010 and 32 data bytes (64 in memory) at
// 0x60000, all unique to the physical tile.
inline void add_tile(ipu_package::Application& app, std::uint32_t physical, std::uint32_t code_bytes,
                     std::uint32_t base = 0x4C010) {
  std::vector<std::uint8_t> code(code_bytes);
  for (std::size_t i = 0; i < code.size(); ++i)
    code[i] = static_cast<std::uint8_t>(physical * 7 + i * 13 + 1);
  std::vector<std::uint8_t> data(32, static_cast<std::uint8_t>(physical));
  data[0] = 0xAB;
  const auto code_blob = app.add_blob(std::move(code));
  const auto data_blob = app.add_blob(std::move(data));
  app.tiles.push_back(ipu_package::TileImage{
      .segments =
          {{.blob_index = code_blob,
            .address = base,
            .memory_size = code_bytes,
            .file_size = code_bytes,
            .flags = 5},
           {.blob_index = data_blob, .address = 0x60000, .memory_size = 64, .file_size = 32, .flags = 3}},
      .physical_tile = physical});
}

// `count` tiles, physical numbers 2t + 1, code sizes varying by tile.
inline ipu_package::Application tiled_application(std::size_t count) {
  ipu_package::Application app;
  for (std::size_t t = 0; t < count; ++t) {
    add_tile(app, static_cast<std::uint32_t>(2 * t + 1), static_cast<std::uint32_t>(100 + (t * 997) % 20000));
  }
  return app;
}

struct PlannedTransfers {
  std::vector<ipu_package::HostTransfer> transfers;
  std::vector<std::uint32_t> ends;
};

// Packets of one binding list in batches: every slice cut into 4096-byte
// packets, each tile's packets dealt to batches 0, 1, 2, ... in tile order.
inline PlannedTransfers plan_transfers(const std::vector<ipu_package::Binding>& bindings,
                                       const std::map<std::uint32_t, std::uint32_t>& slots) {
  std::map<std::uint32_t, std::vector<ipu_package::HostTransfer>> per_tile;
  std::uint64_t base = 0;
  for (const auto& binding : bindings) {
    std::uint64_t extent = 0;
    for (const auto& slice : binding.slices) {
      extent = std::max(extent, slice.host_offset + slice.length);
      for (std::uint64_t done = 0; done < slice.length; done += 4096) {
        per_tile[slice.physical_tile].push_back(ipu_package::HostTransfer{
            1, std::min<std::uint64_t>(4096, slice.length - done), base + slice.host_offset + done,
            4096ull * slots.at(slice.physical_tile)});
      }
    }
    base += extent;
  }
  PlannedTransfers out;
  for (std::size_t k = 0;; ++k) {
    bool any = false;
    for (auto& [tile, packets] : per_tile) {
      if (k < packets.size()) {
        out.transfers.push_back(packets[k]);
        any = true;
      }
    }
    if (!any) break;
    out.ends.push_back(static_cast<std::uint32_t>(out.transfers.size()));
  }
  return out;
}

// The host exchange of the application's bindings: page 0 with the command
// word, page 1 with one slot per tile, "initialize" when there are weights
// and "graph" with `invocations`.
inline ipu_package::HostExchange plan_exchange(const ipu_package::Application& app,
                                               std::uint32_t invocations) {
  std::map<std::uint32_t, std::uint32_t> slots;
  for (const auto* list : {&app.weights, &app.inputs, &app.outputs}) {
    for (const auto& binding : *list) {
      for (const auto& slice : binding.slices) slots.emplace(slice.physical_tile, 0);
    }
  }
  std::uint32_t next = 0;
  for (auto& [tile, slot] : slots) slot = next++;

  ipu_package::HostExchange exchange;
  exchange.pages = {{0, 4096}, {1, 4096ull * std::max<std::uint32_t>(next, 1)}};
  exchange.attached_page_ids = {0, 1};
  exchange.final_mark = 23;
  const auto weights = plan_transfers(app.weights, slots);
  if (!weights.ends.empty()) {
    exchange.calls.push_back({.name = "initialize",
                              .input_transfers = weights.transfers,
                              .input_batch_ends = weights.ends,
                              .phases = 2 * static_cast<std::uint32_t>(weights.ends.size())});
  }
  const auto inputs = plan_transfers(app.inputs, slots);
  const auto outputs = plan_transfers(app.outputs, slots);
  const auto batches = static_cast<std::uint32_t>(inputs.ends.size() + outputs.ends.size());
  exchange.calls.push_back({.name = "graph",
                            .input_transfers = inputs.transfers,
                            .output_transfers = outputs.transfers,
                            .input_batch_ends = inputs.ends,
                            .output_batch_ends = outputs.ends,
                            .phases = invocations == 1 ? (batches == 0 ? 0 : 2 * batches - 1) : 2 * batches,
                            .invocations = invocations});
  return exchange;
}

}  // namespace ipu_driver::testing
