// The safetensors layout: an 8-byte little-endian header length N, N bytes of
// JSON header, then the data area. The header maps each tensor name to its
// data type, shape and [begin, end) byte offsets in the data area, and may
// hold a "__metadata__" object of strings. Parsing checks everything a reader
// relies on before touching data: the header length lies within the file and
// below a cap, the JSON is one object with unique keys, every entry has a
// known data type, a shape and two offsets, each tensor's byte length equals
// its element count times its element size, and the tensors, in offset order,
// cover the data area exactly, without gaps or overlaps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ipu_models::detail {

// The largest header accepted.
inline constexpr std::uint64_t kMaxSafeTensorsHeader = 100'000'000;

struct SafeTensorsEntry {
  std::string name;
  std::string dtype;  // as stored: "F32", "F16", "BF16", "I64", ...
  std::vector<std::size_t> shape;
  std::size_t begin = 0;  // absolute offsets in the file
  std::size_t end = 0;
};

// Element size in bytes of a safetensors data type name, or 0 when unknown.
std::size_t safetensors_dtype_size(std::string_view dtype) noexcept;

// Parses and checks the header of a whole safetensors file. Entries come in
// data-offset order. Throws ModelError (SafeTensors) on any fault.
std::vector<SafeTensorsEntry> parse_safetensors_header(std::span<const std::byte> file);

}  // namespace ipu_models::detail
