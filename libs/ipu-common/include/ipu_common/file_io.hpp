// Whole files on disk: the one writer of every output file the system leaves
// (the application package, the cycle and memory profiles, the host input and
// logical output files, kernel cache entries) and the one reader of input files
// that must be regular files (the card configuration, the bootloader).
// `FileError` is this component's exception type; every one names the path.
//
// Writing a file:
// - an absent target or a regular file is written to a temporary file beside
//   it, flushed to disk and renamed over it, so the target holds either the
//   whole new contents or what it held before; an existing file keeps its
//   permission bits, a new one is created 0666 before the umask;
// - a symbolic link is followed: the file it points to is what gets written
//   (by the rule above, the link stays a link);
// - any other file type (a FIFO, a device such as /dev/null) is opened and
//   written in place;
// - on failure the temporary file is removed and the target is left as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ipu_common/error.hpp"

namespace ipu_common {

// A file operation the operating system refused, or a file of the wrong kind.
// Display: "cannot <action> <path>: <reason>" where the reason is
// "<message> (os error N)" for an operating-system error.
class FileError : public Error {
 public:
  FileError(std::string action, std::filesystem::path path, std::error_code code);
  FileError(std::string action, std::filesystem::path path, std::string reason);

  const std::string& action() const noexcept { return action_; }
  const std::filesystem::path& path() const noexcept { return path_; }
  // The operating-system error; empty for a refusal of the system's own.
  std::error_code code() const noexcept { return code_; }

  // File { action: "create", path: "...", reason: "..." }
  std::string debug() const override;
  std::string_view kind_name() const noexcept override { return "File"; }

 private:
  std::string action_;
  std::filesystem::path path_;
  std::error_code code_;
};

// Where a writer puts the bytes of an output file; write() fails with
// FileError "cannot write <path>: ...".
class OutputSink {
 public:
  OutputSink(int fd, const std::filesystem::path& path) : fd_(fd), path_(path) {}
  void write(std::span<const std::byte> bytes);
  void write(const void* data, std::size_t size) {
    write(std::span(static_cast<const std::byte*>(data), size));
  }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  int fd_;
  const std::filesystem::path& path_;
};

// Writes the file at `path` as the header describes, `fill` supplying the
// contents. An exception from `fill` leaves the target as it was and passes on.
void write_output_file(const std::filesystem::path& path, const std::function<void(OutputSink&)>& fill);
void write_output_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The whole contents of a regular file. Opening never blocks (a FIFO is not
// waited on); anything but a regular file fails with "cannot read <path>: not
// a regular file".
std::vector<std::uint8_t> read_regular_file(const std::filesystem::path& path);

}  // namespace ipu_common
