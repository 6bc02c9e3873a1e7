// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes; for tests and benchmarks that write files.
#pragma once

#include <filesystem>
#include <string_view>

namespace test_support {

class TempFolder {
 public:
  // A new folder named `prefix` followed by a unique suffix.
  explicit TempFolder(std::string_view prefix = "marwen-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
