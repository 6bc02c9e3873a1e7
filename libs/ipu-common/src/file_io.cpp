// The output-file writer (temporary file and rename, or in place for special
// files) and the regular-file reader.
#include "ipu_common/file_io.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>

namespace ipu_common {
namespace {

// Reads errno as it stands, so call it straight after the failing call, before anything else can
// overwrite errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The system's text for the code, then its number in parentheses.
std::string os_reason(std::error_code code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

// A file descriptor closed when its owner goes away.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }
  // Closes now; 0 or the error number (a close can report a failed write).
  int close() noexcept {
    int result = 0;
    if (fd_ >= 0 && ::close(fd_) != 0) result = errno;
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

// The file a write lands in: `path` with every symbolic link followed (a
// dangling link gives the path it names), and that file's status when it
// exists.
struct Target {
  std::filesystem::path path;
  bool exists = false;
  struct stat status {};
};

// Follows links one at a time with lstat: ENOENT stops with exists false, so a dangling link
// yields the path it names; any other lstat failure throws against the caller's path.
Target resolve_target(const std::filesystem::path& path) {
  Target target{path};
  for (int depth = 0;; ++depth) {
    if (::lstat(target.path.c_str(), &target.status) != 0) {
      if (errno == ENOENT) return target;
      throw FileError("write", path, last_error());
    }
    if (!S_ISLNK(target.status.st_mode)) {
      target.exists = true;
      return target;
    }
    // Forty hops at most; past that the chain is reported as ELOOP, which also ends a link cycle.
    if (depth >= 40) throw FileError("write", path, std::error_code(ELOOP, std::generic_category()));
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink(target.path.c_str(), buffer, sizeof buffer);
    if (length < 0) throw FileError("write", path, last_error());
    std::filesystem::path link(std::string(buffer, static_cast<std::size_t>(length)));
    // A relative link is read against the link's own directory: "/a/b" holding "c" becomes "/a/c".
    target.path = link.is_absolute() ? link : target.path.parent_path() / link;
  }
}

// The temporary file of one write: created exclusively beside the target and
// removed unless it was renamed over the target.
class TemporaryFile {
 public:
  // The name ".<target>.tmp-<pid>-<n>" sits in the target's directory so the later rename stays
  // inside one directory. O_EXCL never reuses an existing file: EEXIST moves to the next counter
  // value, up to 100 tries, and any other error stops at once. Errors name `named`, the caller's
  // path, not the resolved one.
  TemporaryFile(const std::filesystem::path& target, const std::filesystem::path& named, int mode) {
    static std::atomic<unsigned> counter{0};
    const std::string stem = "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
      path_ = target.parent_path() / (stem + std::to_string(counter.fetch_add(1)));
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        fd_ = std::make_unique<Fd>(fd);
        return;
      }
      if (errno != EEXIST) break;
    }
    throw FileError("create", named, last_error());
  }
  // fd_ is always set here, because the constructor throws before returning without it. An
  // uncommitted file, such as one whose fill threw, is removed and leaves the target untouched.
  ~TemporaryFile() {
    fd_->close();
    if (!committed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const noexcept { return fd_->get(); }

  // Flushes the file to disk, closes it and renames it over the target.
  void commit(const std::filesystem::path& target, const std::filesystem::path& named) {
    if (::fsync(fd_->get()) != 0) throw FileError("write", named, last_error());
    if (const int error = fd_->close(); error != 0)
      throw FileError("write", named, std::error_code(error, std::generic_category()));
    if (::rename(path_.c_str(), target.c_str()) != 0) throw FileError("replace", named, last_error());
    committed_ = true;
  }

 private:
  std::filesystem::path path_;
  std::unique_ptr<Fd> fd_;
  bool committed_ = false;
};

}  // namespace

// Display text is "cannot <action> <path>: <reason>", with the reason taken from the error code.
FileError::FileError(std::string action, std::filesystem::path path, std::error_code code)
    : Error(fmt::format("cannot {} {}: {}", action, path.string(), os_reason(code))),
      action_(std::move(action)),
      path_(std::move(path)),
      code_(code) {}

// For reasons that have no error number; code_ keeps its default.
FileError::FileError(std::string action, std::filesystem::path path, std::string reason)
    : Error(fmt::format("cannot {} {}: {}", action, path.string(), reason)),
      action_(std::move(action)),
      path_(std::move(path)) {}

// Recovers the reason by cutting the "cannot <action> <path>: " prefix off the display text, so it
// depends on both constructors building that same prefix. For example "cannot read /x: not a
// regular file" gives the reason "not a regular file".
std::string FileError::debug() const {
  const std::string& text = display();
  const std::string prefix = fmt::format("cannot {} {}: ", action_, path_.string());
  return fmt::format("File {{ action: {}, path: {}, reason: {} }}", debug_quote(action_),
                     debug_quote(path_.string()), debug_quote(text.substr(prefix.size())));
}

// write may take fewer bytes than asked, so it loops until all are written. EINTR retries the same
// call.
void OutputSink::write(std::span<const std::byte> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t written = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw FileError("write", path_, last_error());
    }
    done += static_cast<std::size_t>(written);
  }
}

// Resolving links first means a link is kept and the file it names is replaced. A FIFO, device or
// socket is written in place, because a rename would swap it for a regular file. A regular or new
// target gets a temporary file that replaces it only after fill returns.
void write_output_file(const std::filesystem::path& path, const std::function<void(OutputSink&)>& fill) {
  const Target target = resolve_target(path);
  if (target.exists && !S_ISREG(target.status.st_mode)) {
    // A FIFO, a device or a socket: written where it is.
    Fd fd(::open(target.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) throw FileError("open", path, last_error());
    OutputSink sink(fd.get(), path);
    fill(sink);
    if (const int error = fd.close(); error != 0)
      throw FileError("write", path, std::error_code(error, std::generic_category()));
    return;
  }
  TemporaryFile file(target.path, path, target.exists ? 0600 : 0666);
  // An existing target's file starts at 0600 and then takes the target's permission bits, setuid,
  // setgid and sticky included; a new file starts from 0666 as open's umask allows.
  if (target.exists && ::fchmod(file.fd(), target.status.st_mode & 07777) != 0)
    throw FileError("create", path, last_error());
  OutputSink sink(file.fd(), path);
  fill(sink);
  file.commit(target.path, path);
}

void write_output_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // Wraps the buffer in a fill callback, so it gets the same link, special-file and atomic-replace
  // handling.
  write_output_file(path, [&](OutputSink& sink) { sink.write(bytes.data(), bytes.size()); });
}

// O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO, which fstat then
// rejects. st_size only sizes the reservation: reading runs in 64 KiB chunks until read returns 0,
// so a file that grows or shrinks is still read whole.
std::vector<std::uint8_t> read_regular_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) throw FileError("read", path, last_error());
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw FileError("read", path, last_error());
  if (!S_ISREG(status.st_mode)) throw FileError("read", path, std::string("not a regular file"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(status.st_size));
  std::uint8_t chunk[1 << 16];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FileError("read", path, last_error());
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

}  // namespace ipu_common
