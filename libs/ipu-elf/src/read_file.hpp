// Reading a whole file into memory, failing with ElfError::io.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace ipu_elf::detail {

// The file's bytes; ElfError::io (with the path as context) when it cannot be
// opened or read.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

}  // namespace ipu_elf::detail
