// Whole-or-nothing message files: a temporary file beside the target, written,
// flushed and renamed; and whole-file reads into word-aligned memory.
#include "message_file.hpp"

#include <capnp/serialize.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace ipu_package::detail {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// A file descriptor closed when its owner goes away.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const noexcept { return fd_; }
  // Closes now and reports the result (a close can report a failed write).
  int close() noexcept {
    int result = 0;
    if (fd_ >= 0) result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// The temporary file of one write: created exclusively beside the target and
// removed unless it was renamed over the target.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& target) : fd_(create(target, path_)) {}
  ~TemporaryFile() {
    fd_.close();
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const noexcept { return fd_.get(); }

  // Flushes the file to disk, closes it and renames it over the target.
  void commit(const std::filesystem::path& target) {
    if (::fsync(fd_.get()) != 0 || fd_.close() != 0) throw PackageError::io(last_error());
    if (::rename(path_.c_str(), target.c_str()) != 0) throw PackageError::io(last_error());
    committed_ = true;
  }

 private:
  // Opens a new file named ".<target name>.tmp-<pid>-<n>" beside the target.
  static int create(const std::filesystem::path& target, std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::string stem = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
      path = target.parent_path() / (stem + std::to_string(counter.fetch_add(1)));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return fd;
      if (errno != EEXIST) break;
    }
    throw PackageError::io(last_error());
  }

  std::filesystem::path path_;  // set by create before fd_ is initialised
  Fd fd_;
  bool committed_ = false;
};

}  // namespace

void write_message_file(const std::filesystem::path& path, capnp::MessageBuilder& message) {
  TemporaryFile file(path);
  with_capnp_errors([&] { capnp::writeMessageToFd(file.fd(), message); });
  file.commit(path);
}

FileWords read_file_words(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw PackageError::io(last_error());
  auto read_failure = [](std::error_code code) {
    return PackageError::capnp(
        fmt::format("failed to read message: {} (os error {})", code.message(), code.value()));
  };
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw read_failure(last_error());
  // The file's own size bounds the buffer; a file that grows while it is
  // read is read up to that size.
  auto size = static_cast<std::size_t>(status.st_size);
  FileWords out{kj::heapArray<capnp::word>((size + sizeof(capnp::word) - 1) / sizeof(capnp::word)), 0};
  auto* bytes = reinterpret_cast<char*>(out.words.begin());
  while (out.bytes < size) {
    ssize_t got = ::read(fd.get(), bytes + out.bytes, size - out.bytes);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw read_failure(last_error());
    if (got == 0) break;
    out.bytes += static_cast<std::size_t>(got);
  }
  // Zero the padding of the last word (and whatever a shrinking file left unread).
  std::memset(bytes + out.bytes, 0, out.words.size() * sizeof(capnp::word) - out.bytes);
  return out;
}

}  // namespace ipu_package::detail
