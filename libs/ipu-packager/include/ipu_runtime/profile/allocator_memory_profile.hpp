// The allocator memory profile of a packaged graph: for every logical tile,
// the SRAM regions the allocation store gave out (and the direct staging
// buffers of exchanges that no staging allocation covers), each with its
// tensor, kind, live range and a label saying what it holds (host binding
// names, the kernel output it is, or what the tensor is for). The graph
// packager calls it with the final graph when a memory profile is requested;
// the run program writes the result with MemoryProfile::write.
#pragma once

#include "ipu_package/memory_profile.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"

namespace ipu_runtime {

// Reads the graph only, on the calling thread. Throws ExchangeError (Tile)
// for the first logical tile outside the C600 table, and RuntimeError
// "binding {name} has a slice on physical tile {p} outside the tile table"
// for a host slice that lies on no tile.
ipu_package::memory_profile::MemoryProfile allocator_memory_profile(const ExecutableGraph& graph);

}  // namespace ipu_runtime
