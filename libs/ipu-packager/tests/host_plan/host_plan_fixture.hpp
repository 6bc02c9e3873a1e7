// Helpers of the host transfer planner's tests: bindings and phases built by
// hand, and the message of the error a call throws.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ipu_exchange/error.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_package/binding.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/host_plan/host_transfers.hpp"
#include "test_support/error_text.hpp"

namespace ipu_runtime::test {

inline ipu_package::HostSlice slice(std::uint64_t host_offset, std::uint64_t length, std::uint32_t tile,
                                    std::uint32_t tile_address) {
  return ipu_package::HostSlice{host_offset, length, tile, tile_address};
}

inline ipu_package::Binding binding(std::string name, std::vector<ipu_package::HostSlice> slices) {
  return ipu_package::Binding{std::move(name), "f16", {}, std::move(slices)};
}

template <typename F>
ipu_exchange::ExchangeError exchange_error_of(F&& f) {
  try {
    f();
  } catch (const ipu_exchange::ExchangeError& e) {
    return e;
  }
  ADD_FAILURE() << "no ExchangeError thrown";
  return ipu_exchange::ExchangeError::schedule("<none thrown>");
}

inline StaticHostTransfer to_tile(std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_offset,
                                  std::uint32_t bytes, std::optional<std::uint32_t> copy_destination = {}) {
  return StaticHostTransfer{
      copy_destination, tile_address, host_offset, bytes, tile, HostTransferDirection::ToTile};
}

inline StaticHostTransfer to_host(std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_offset,
                                  std::uint32_t bytes) {
  return StaticHostTransfer{std::nullopt, tile_address, host_offset,
                            bytes,        tile,         HostTransferDirection::ToHost};
}

// A phase of the given transfers, sorted by tile as batching leaves them.
inline StaticHostPhase phase(std::vector<StaticHostTransfer> transfers) {
  std::ranges::sort(transfers, {}, &StaticHostTransfer::physical_tile);
  return StaticHostPhase{std::move(transfers)};
}

// The display text of the RuntimeError a call throws; a test failure when it
// throws none: thrown_error_text<RuntimeError>.
using ::test_support::thrown_error_text;

inline const ipu_exchange::Topology& c600() {
  static const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  return topology;
}

// The logical id of a physical C600 tile.
inline std::uint16_t logical_of(std::uint16_t physical) {
  const auto ids = c600().physical_ids();
  return static_cast<std::uint16_t>(std::ranges::find(ids, physical) - ids.begin());
}

}  // namespace ipu_runtime::test
