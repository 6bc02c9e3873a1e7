// Message files written through the common output-file writer, and whole-file
// reads into word-aligned memory.
#include "message_file.hpp"

#include <capnp/serialize.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace ipu_package::detail {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Hands the message's bytes to the output file's sink.
class SinkStream final : public kj::OutputStream {
 public:
  explicit SinkStream(ipu_common::OutputSink& sink) : sink_(sink) {}
  void write(const void* buffer, size_t size) override { sink_.write(buffer, size); }

 private:
  ipu_common::OutputSink& sink_;
};

// A file descriptor closed when its owner goes away.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

void write_message_file(const std::filesystem::path& path, capnp::MessageBuilder& message) {
  try {
    ipu_common::write_output_file(path, [&](ipu_common::OutputSink& sink) {
      SinkStream stream(sink);
      with_capnp_errors([&] { capnp::writeMessage(stream, message); });
    });
  } catch (const ipu_common::FileError& e) {
    throw PackageError::io(e);
  }
}

FileWords read_file_words(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) throw PackageError::io(ipu_common::FileError("read", path, last_error()));
  auto read_failure = [&](std::error_code code) {
    return PackageError::capnp(fmt::format("failed to read message from {}: {} (os error {})",
                                           path.string(), code.message(), code.value()));
  };
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) throw read_failure(last_error());
  if (!S_ISREG(status.st_mode))
    throw PackageError::io(ipu_common::FileError("read", path, std::string("not a regular file")));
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
