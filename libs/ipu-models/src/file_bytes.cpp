// Opening, mapping and reading outside files.
#include "file_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "ipu_models/model_error.hpp"

namespace ipu_models::detail {
namespace {

// An open file descriptor that closes itself.
class Descriptor {
 public:
  // The descriptor is adopted even when it is negative, so a failed ::open can be wrapped before
  // it is checked; the destructor closes only non-negative values.
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A moved-from descriptor is left at -1, so only one owner ever closes it. Move assignment is
  // deleted, so a Descriptor can only be moved into a new object, as into OpenFile.
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

struct OpenFile {
  Descriptor fd;
  std::size_t size;
};

// Opens a regular file for reading and takes its length. O_NONBLOCK keeps a
// FIFO in the path from blocking the open; it is then refused.
OpenFile open_regular(const std::filesystem::path& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw ModelError::io("cannot open " + path.string(), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw ModelError::io("cannot inspect " + path.string(), errno);
  // A directory gets its own EISDIR error. Any other file that is not regular, such as a FIFO,
  // device or socket, gets EINVAL with " (not a regular file)".
  if (S_ISDIR(st.st_mode)) throw ModelError::io("cannot read " + path.string(), EISDIR);
  if (!S_ISREG(st.st_mode))
    throw ModelError::io("cannot read " + path.string() + " (not a regular file)", EINVAL);
  // The size is refused before the cast to size_t when it is negative or larger than half the
  // address space. Every size that passes therefore fits in size_t.
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > SIZE_MAX / 2) {
    throw ModelError::io("cannot map " + path.string(), EFBIG);
  }
  return OpenFile{std::move(fd), static_cast<std::size_t>(st.st_size)};
}

}  // namespace

MappedFile MappedFile::open(const std::filesystem::path& path) {
  OpenFile opened = open_regular(path);
  std::size_t size = opened.size;
  MappedFile file;
  // An empty file is never mapped: the result keeps a null address and size 0, and bytes() gives
  // an empty span.
  if (size == 0) return file;
  // The descriptor is closed when opened goes out of scope at the return. The mapping stays valid
  // after that.
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, opened.fd.get(), 0);
  if (address == MAP_FAILED) throw ModelError::io("cannot map " + path.string(), errno);
  file.address_ = address;
  file.size_ = size;
  return file;
}

MappedFile::~MappedFile() {
  if (address_ != nullptr) ::munmap(address_, size_);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)), size_(std::exchange(other.size_, 0)) {}

// On self-move nothing happens. Otherwise this object's own mapping is released before it takes
// the other's, so no mapping leaks.
MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (address_ != nullptr) ::munmap(address_, size_);
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

std::string read_text_file(const std::filesystem::path& path) {
  OpenFile opened = open_regular(path);
  int fd = opened.fd.get();
  std::string text;
  text.resize(opened.size);
  std::size_t done = 0;
  while (true) {
    // A full buffer always gets one more read to confirm the end of the file. For example, a
    // 10-byte file reads 10 bytes, grows to 4106, reads 0 and is trimmed back to 10.
    if (done == text.size()) text.resize(text.size() + 4096);  // the file may have grown
    ssize_t n = ::read(fd, text.data() + done, text.size() - done);
    // A read interrupted by a signal is retried. Any other failure becomes an Io error naming the
    // path.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw ModelError::io("cannot read " + path.string(), errno);
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  text.resize(done);
  return text;
}

}  // namespace ipu_models::detail
