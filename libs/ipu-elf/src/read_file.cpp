/*
 * Reads a whole file into a byte vector with raw open and read calls, appending 64 KiB chunks
 * until read returns 0. A read interrupted by EINTR is retried, and any other open or read failure
 * becomes ElfError::io carrying the path.
 */
#include "read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "ipu_elf/elf_error.hpp"

namespace ipu_elf::detail {

namespace {

[[noreturn]] void fail_io(int error, const std::filesystem::path& path) {
  throw ElfError::io(std::error_code(error, std::generic_category()), path.string());
}

}  // namespace

std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail_io(errno, path);
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      // errno is saved before close, because close may overwrite it.
      const int error = errno;
      ::close(fd);
      fail_io(error, path);
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ::close(fd);
  return bytes;
}

}  // namespace ipu_elf::detail
