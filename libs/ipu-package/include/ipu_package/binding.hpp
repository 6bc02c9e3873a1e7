// A named host tensor of an application (an input, an output or a weight):
// its element type tag and logical shape, which the package does not
// interpret, and the slices that say where its host bytes live in tile memory.
// The model builder and the host transfer planner make them; the device runner
// streams them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ipu_package {

struct HostSlice {
  std::uint64_t host_offset = 0;  // byte offset of the slice in the host data
  std::uint64_t length = 0;       // bytes; must fit in 32 bits
  std::uint32_t physical_tile = 0;
  std::uint32_t tile_address = 0;

  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct Binding {
  std::string name;          // non-empty, unique across inputs, outputs and weights
  std::string element_type;  // "f16", "u32", "f8-f143-block-scaled", ...
  std::vector<std::uint32_t> shape;
  std::vector<HostSlice> slices;

  friend bool operator==(const Binding&, const Binding&) = default;
};

}  // namespace ipu_package
