// Encoding safetensors archives for tests.
#include "ipu_models_testing/safetensors_writer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace ipu_models::testing {

StoredTensor f32_tensor(std::string name, std::vector<std::size_t> shape, std::span<const float> values) {
  StoredTensor tensor{std::move(name), "F32", std::move(shape), std::vector<std::byte>(values.size() * 4)};
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::uint32_t word = std::bit_cast<std::uint32_t>(values[i]);
    for (int b = 0; b < 4; ++b) tensor.data[4 * i + b] = static_cast<std::byte>(word >> (8 * b));
  }
  return tensor;
}

namespace {

// The 8-byte header length and the JSON header, padded with blanks to a
// multiple of 8 bytes, for tensors of the given names, types, shapes and
// byte counts laid out one after another.
template <typename Tensor, typename Bytes>
std::vector<std::byte> archive_head(std::span<const Tensor> tensors, Bytes bytes_of) {
  // nlohmann's ordered_json keeps the tensors in the order given.
  nlohmann::ordered_json header = nlohmann::ordered_json::object();
  std::size_t offset = 0;
  for (const Tensor& t : tensors) {
    const std::size_t bytes = bytes_of(t);
    header[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  std::string text = header.dump();
  text.append((8 - text.size() % 8) % 8, ' ');
  std::vector<std::byte> out(8);
  std::uint64_t length = text.size();
  for (int b = 0; b < 8; ++b) out[b] = static_cast<std::byte>(length >> (8 * b));
  for (char c : text) out.push_back(static_cast<std::byte>(c));
  return out;
}

// A file written whole: the bytes go to a new temporary file beside the
// target, which replaces the target only once everything is written and
// flushed; on any failure (or an exception on the way) the temporary file is
// removed and an existing target stays as it was.
class WholeFile {
 public:
  // A symbolic link is followed: the file it names is replaced, the link stays.
  explicit WholeFile(const std::filesystem::path& path)
      : path_(std::filesystem::is_symlink(path) ? std::filesystem::weakly_canonical(path) : path) {
    static std::atomic<unsigned> counter{0};
    temporary_ = path_;
    temporary_ += fmt::format(".partial-{}-{}", ::getpid(), counter++);
    descriptor_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor_ < 0) fail("cannot create", errno);
  }
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;
  ~WholeFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
    if (!committed_) ::unlink(temporary_.c_str());
  }

  void write(std::span<const std::byte> bytes) {
    const auto* at = reinterpret_cast<const char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0) {
      const ssize_t written = ::write(descriptor_, at, left);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) fail("cannot write", written < 0 ? errno : ENOSPC);
      at += written;
      left -= static_cast<std::size_t>(written);
    }
  }

  void commit() {
    if (::fsync(descriptor_) != 0) fail("cannot write", errno);
    const int closed = ::close(descriptor_);
    descriptor_ = -1;
    if (closed != 0) fail("cannot write", errno);
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) fail("cannot replace", errno);
    committed_ = true;
  }

 private:
  [[noreturn]] void fail(std::string_view what, int error) const {
    throw std::runtime_error(fmt::format("{} {}: {}", what, path_.string(), std::strerror(error)));
  }

  std::filesystem::path path_, temporary_;
  int descriptor_ = -1;
  bool committed_ = false;
};

}  // namespace

std::vector<std::byte> encode_safetensors(std::span<const StoredTensor> tensors) {
  std::vector<std::byte> out = archive_head(tensors, [](const StoredTensor& t) { return t.data.size(); });
  for (const StoredTensor& t : tensors) out.insert(out.end(), t.data.begin(), t.data.end());
  return out;
}

void write_safetensors_streamed(const std::filesystem::path& path, std::span<const PendingTensor> tensors) {
  WholeFile out(path);
  out.write(archive_head(tensors, [](const PendingTensor& t) { return t.bytes; }));
  for (const PendingTensor& t : tensors) {
    std::vector<std::byte> data = t.make();
    if (data.size() != t.bytes) {
      throw std::runtime_error(
          fmt::format("tensor {} has {} bytes, {} were announced", t.name, data.size(), t.bytes));
    }
    out.write(data);
  }
  out.commit();
}

void write_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  WholeFile out(path);
  out.write(bytes);
  out.commit();
}

void write_safetensors(const std::filesystem::path& path, std::span<const StoredTensor> tensors) {
  write_file(path, encode_safetensors(tensors));
}

}  // namespace ipu_models::testing
