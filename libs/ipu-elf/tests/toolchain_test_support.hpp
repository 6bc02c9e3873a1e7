// Test helpers of the toolchain tests: an environment variable set (or unset)
// for one scope, small file helpers, and a copy of the stand-in SDK that a
// test may change. Scratch folders are test_support::TempFolder.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace ipu_elf::testing {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A writable copy of the stand-in SDK (bin/popc and bin/pop-objdump).
inline std::filesystem::path copy_stand_in_sdk(const std::filesystem::path& destination) {
  std::filesystem::create_directories(destination / "bin");
  for (const char* tool : {"popc", "pop-objdump"}) {
    std::filesystem::copy_file(std::filesystem::path(MARWEN_STAND_IN_SDK) / "bin" / tool,
                               destination / "bin" / tool);
  }
  return destination;
}

// An executable shell script.
inline void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  write_text(path, "#!/bin/sh\n" + body + "\n");
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

inline unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 0777;
}

}  // namespace ipu_elf::testing
