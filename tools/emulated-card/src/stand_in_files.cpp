#include "emulated_card/stand_in_files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "ipu_driver/loader.hpp"
#include "ipu_elf/load_segments.hpp"

namespace emulated_card {
namespace {

void put_le32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  // Puts the least significant byte first, so 0x01020304 is appended as 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing before the stream check means a failure while flushing also raises the error.
  out.close();
  if (!out) {
    throw std::filesystem::filesystem_error("cannot write", path,
                                            std::error_code(EIO, std::generic_category()));
  }
}

}  // namespace

std::vector<std::uint8_t> stand_in_bootloader_elf() {
  constexpr std::string_view kBanner = "marwen stand-in secondary bootloader";
  std::vector<std::uint8_t> code(kStandInBootloaderBytes);
  // The filler is i × 37 + 11 cut to a byte, so byte 1 is 48; the banner then replaces the first
  // bytes, so it must not be longer than kStandInBootloaderBytes.
  for (std::size_t i = 0; i < code.size(); ++i) code[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::memcpy(code.data(), kBanner.data(), kBanner.size());
  const std::vector<ipu_elf::LoadSegment> segments{
      {ipu_driver::kBootloaderAddress, kStandInBootloaderBytes, std::move(code)}};
  return ipu_elf::write_load_image(segments);
}

std::filesystem::path write_stand_in_bootloader(const std::filesystem::path& sdk_root) {
  const auto path = sdk_root / kBootloaderSdkPath;
  std::filesystem::create_directories(path.parent_path());
  write_file(path, stand_in_bootloader_elf());
  return path;
}

std::vector<std::uint8_t> configuration_image(std::span<const ConfigRegisterWrite> writes) {
  std::vector<std::uint8_t> image{'I', 'P', 'U', 'C', 'F', 'G', '1', 0};
  // The image is 12 bytes plus 8 per write, so two writes give 28 bytes.
  put_le32(image, static_cast<std::uint32_t>(writes.size()));
  for (const auto& [offset, value] : writes) {
    put_le32(image, offset);
    put_le32(image, value);
  }
  return image;
}

void write_configuration_image(const std::filesystem::path& path,
                               std::span<const ConfigRegisterWrite> writes) {
  write_file(path, configuration_image(writes));
}

}  // namespace emulated_card
