// The fixed facts every package file carries besides its application: the
// architecture name and the format version. The tile memory a package
// describes is the "ipu21" map of ipu_exchange/tile_memory_map.hpp; the
// application model, its digest and the file format use these constants;
// they are not fields of an application.
#pragma once

#include <cstdint>
#include <string_view>

namespace ipu_package {

inline constexpr std::string_view kArchitecture = "ipu21";
inline constexpr std::uint32_t kFormatVersion = 2;

}  // namespace ipu_package
