// Files the emulated card's device runs read that a vendor SDK or a captured
// card would provide: the stand-in tile bootloader ELF file (one loadable
// segment at the secondary loader's address 0x4C000) and device configuration
// images ("IPUCFG1\0", count, offset/value pairs) that IPU_CONFIG names.
// Tests write them into temporary folders; the stand-in SDK build installs
// the bootloader through the marwen_stand_in_bootloader tool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace emulated_card {

// The bootloader's place inside an SDK folder.
inline constexpr std::string_view kBootloaderSdkPath = "bin/ipu/tile_bootloader_ipu2.elf";
inline constexpr std::uint32_t kStandInBootloaderBytes = 1536;

// The stand-in bootloader ELF file: ELF32 little-endian, one PT_LOAD at
// 0x4C000 of 1536 bytes (the loader pads it to 2048).
std::vector<std::uint8_t> stand_in_bootloader_elf();
// Writes it to <sdk_root>/bin/ipu/tile_bootloader_ipu2.elf, making folders;
// returns the file's path. Throws std::filesystem::filesystem_error.
std::filesystem::path write_stand_in_bootloader(const std::filesystem::path& sdk_root);

using ConfigRegisterWrite = std::pair<std::uint32_t, std::uint32_t>;  // offset, value
std::vector<std::uint8_t> configuration_image(std::span<const ConfigRegisterWrite> writes);
void write_configuration_image(const std::filesystem::path& path,
                               std::span<const ConfigRegisterWrite> writes);

}  // namespace emulated_card
