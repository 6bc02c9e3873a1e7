// The static host layout of one executable graph: every host-to-tile and
// tile-to-host packet planned once before code is placed (which host phase,
// which host slot, which tile address), the host exchange description with
// its "initialize" and "graph" calls, and the staging range for packets whose
// destination lies above the host packet window. The packager builds it once
// per packaging attempt; the per-tile host plans consume its phase lists and
// the application stores its host exchange.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "ipu_package/host_exchange.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/host_plan/host_transfers.hpp"

namespace ipu_runtime {

struct StaticHostLayout {
  std::vector<StaticHostPhase> weight_phases;  // one per weight batch
  std::vector<StaticHostPhase> input_phases;
  std::vector<StaticHostPhase> output_phases;
  ipu_package::HostExchange host_exchange;
  std::uint32_t staging_address = 0;  // 0: nothing is staged

  friend bool operator==(const StaticHostLayout&, const StaticHostLayout&) = default;
};

// Sync mark with which the loader finishes and from which the host exchange
// starts.
inline constexpr std::uint32_t kHostExchangeFinalMark = 23;

// Plans the host transfers of the graph for `invocations` runs of the "graph"
// call (nonzero; the packaging entry points reject 0). Logs INFO "planned
// static host-transfer layout". Throws RuntimeError with the collection and
// batching messages, "low runtime allocation overflow", "no exchange-window
// range is available for host runtime data", "missing host staging
// allocation", "host phase count overflow", "host graph phase count
// overflow", "host initialization phase count overflow", "host data buffer
// size overflow" or the conversion error; passes on the exchange error of a
// transfer that no host packet plan accepts.
StaticHostLayout build_static_host_layout(const ExecutableGraph& graph, std::uint32_t invocations);

// The first 32-byte aligned start from 0x50180 of a `size`-byte range ending
// by 0x54000 that no Home allocation of the listed physical tiles overlaps.
// Any allocation on a logical tile outside the C600 table rejects every
// start. Throws RuntimeError "low runtime allocation overflow" or "no
// exchange-window range is available for host runtime data".
std::uint32_t allocate_low_runtime_range(const ExecutableGraph& graph, std::uint32_t size,
                                         const std::set<std::uint16_t>& tiles);

// Host phases of `batches` transfer batches with a sync between each two: 0
// for 0, else 2 x batches - 1. Throws RuntimeError "host phase count overflow"
// from 2^31 batches on.
std::uint32_t host_transfer_phase_count(std::uint32_t batches);

}  // namespace ipu_runtime
