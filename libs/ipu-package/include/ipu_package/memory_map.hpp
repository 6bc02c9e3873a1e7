// The fixed tile memory map of the "ipu21" architecture that every package
// describes: tile SRAM from 0x4c000 up to, not including, 0xe8000. The
// application model, its validation, its digest and the file format use these
// constants; they are not fields of an application.
#pragma once

#include <cstdint>
#include <string_view>

namespace ipu_package {

inline constexpr std::string_view kArchitecture = "ipu21";
inline constexpr std::uint32_t kFormatVersion = 2;
inline constexpr std::uint32_t kMemoryBase = 0x4c000;
inline constexpr std::uint32_t kMemorySize = 0x9c000;
inline constexpr std::uint32_t kMemoryEnd = kMemoryBase + kMemorySize;  // 0xe8000

}  // namespace ipu_package
