// Read-only access to outside files: a whole file memory-mapped (the weight
// and reference archives) or read into a string (config.json). Failures are
// ModelError Io naming the path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

namespace ipu_models::detail {

// A read-only private mapping of a whole regular file. An empty file maps to
// no bytes. The mapping is released when the owner goes away; the file
// descriptor is closed right after mapping.
class MappedFile {
 public:
  MappedFile() = default;
  static MappedFile open(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::byte> bytes() const noexcept {
    return {static_cast<const std::byte*>(address_), size_};
  }

 private:
  void* address_ = nullptr;
  std::size_t size_ = 0;
};

// The whole content of a regular file.
std::string read_text_file(const std::filesystem::path& path);

}  // namespace ipu_models::detail
