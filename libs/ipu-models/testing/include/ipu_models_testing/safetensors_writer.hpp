// Writing safetensors archives for tests and test-data tools: tensors given
// by name, data type, shape and raw little-endian bytes, laid out one after
// another in the order given. Large archives (a full-size model) are written
// tensor by tensor, each one's bytes made only when its turn comes. Every
// file is written whole: into a temporary file beside it, renamed over it
// once complete, so a failure (or an exception while making the bytes) leaves
// no partial file and an existing one unchanged.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace ipu_models::testing {

struct StoredTensor {
  std::string name;
  std::string dtype;  // "F32", "F16", ...
  std::vector<std::size_t> shape;
  std::vector<std::byte> data;  // little-endian, element count x element size bytes
};

// An F32 tensor from values (their count must be the shape's element count).
StoredTensor f32_tensor(std::string name, std::vector<std::size_t> shape, std::span<const float> values);

// The whole archive: the 8-byte header length, the JSON header (padded with
// blanks to a multiple of 8 bytes) and the data.
std::vector<std::byte> encode_safetensors(std::span<const StoredTensor> tensors);

// Writes encode_safetensors(tensors) to a file (created or replaced).
void write_safetensors(const std::filesystem::path& path, std::span<const StoredTensor> tensors);

// A tensor whose bytes are made only while the archive is written: `make`
// must return exactly `bytes` bytes.
struct PendingTensor {
  std::string name;
  std::string dtype;
  std::vector<std::size_t> shape;
  std::size_t bytes = 0;
  std::function<std::vector<std::byte>()> make;
};

// Writes the archive of the pending tensors to a file (created or replaced),
// holding one tensor's bytes at a time. Throws std::runtime_error when a
// tensor's bytes are not the announced size or the file cannot be written.
void write_safetensors_streamed(const std::filesystem::path& path, std::span<const PendingTensor> tensors);

// Writes bytes to a file (created or replaced); throws std::runtime_error
// naming the path.
void write_file(const std::filesystem::path& path, std::span<const std::byte> bytes);

}  // namespace ipu_models::testing
