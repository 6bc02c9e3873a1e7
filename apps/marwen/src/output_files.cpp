// Output files of a run and the loading of a stored package.
#include "marwen/output_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "ipu_common/log.hpp"
#include "marwen/run_error.hpp"
#include "marwen/variables.hpp"

namespace marwen {
namespace {

[[noreturn]] void fail_io(std::string_view action, const std::filesystem::path& path, int error) {
  throw RunError::io(
      fmt::format("cannot {} {}: {} (os error {})", action, path.string(), std::strerror(error), error));
}

// Closes the descriptor on every path out of a read or write.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const noexcept { return fd_; }
  // Closes now; the error number of a failed close, else 0.
  int close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

}  // namespace

void write_file_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  Descriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (file.get() < 0) fail_io("create", path, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto written = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      fail_io("write", path, errno);
    }
    done += static_cast<std::size_t>(written);
  }
  if (const int error = file.close(); error != 0) fail_io("write", path, error);
}

std::vector<std::uint8_t> read_file_whole(const std::filesystem::path& path) {
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) fail_io("read", path, errno);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const auto got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      fail_io("read", path, errno);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

ipu_package::Application load_package(const std::filesystem::path& path) {
  return ipu_package::Application::read(path);
}

void write_memory_profile(const Environment& env, const ipu_package::memory_profile::MemoryProfile& profile) {
  const auto path = env.path(vars::kMemoryProfileOutput);
  if (!path) return;
  profile.write(*path);
  ipu_common::log::info("marwen", "wrote SigLIP allocator memory profile",
                        {{"path", path->string()}, {"tiles", profile.tiles.size()}});
}

void write_output_files(const OutputSettings& settings, const ipu_package::Application& application,
                        std::span<const std::uint8_t> host_input) {
  if (settings.package_output) application.write(*settings.package_output);
  if (settings.input_output) write_file_whole(*settings.input_output, host_input);
}

}  // namespace marwen
