// The host binding of a tensor as the application package records it: a
// named host tensor with its element type text, logical shape and one host
// slice per placed piece (host offset and length of its bytes, physical tile
// and tile address). The host data formats and the host tensor set build them.
// The record belongs to the package component; until that component is in
// the tree this header defines it with the same names and fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ipu_package {

struct HostSlice {
  std::uint64_t host_offset = 0;  // from the first byte of the tensor's own data
  std::uint64_t length = 0;       // bytes
  std::uint32_t physical_tile = 0;
  std::uint32_t tile_address = 0;

  friend bool operator==(const HostSlice&, const HostSlice&) = default;
};

struct Binding {
  std::string name;
  std::string element_type;  // "f16", "f8-f143-block-scaled", ...
  std::vector<std::uint32_t> shape;
  std::vector<HostSlice> slices;

  friend bool operator==(const Binding&, const Binding&) = default;
};

}  // namespace ipu_package
