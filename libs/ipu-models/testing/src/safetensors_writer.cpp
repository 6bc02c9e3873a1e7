// Encoding safetensors archives for tests.
#include "ipu_models_testing/safetensors_writer.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cstdint>
#include <cstring>
#include <fstream>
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

void write_bytes(std::ofstream& out, std::span<const std::byte> bytes) {
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

std::vector<std::byte> encode_safetensors(std::span<const StoredTensor> tensors) {
  std::vector<std::byte> out = archive_head(tensors, [](const StoredTensor& t) { return t.data.size(); });
  for (const StoredTensor& t : tensors) out.insert(out.end(), t.data.begin(), t.data.end());
  return out;
}

void write_safetensors_streamed(const std::filesystem::path& path, std::span<const PendingTensor> tensors) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  write_bytes(out, archive_head(tensors, [](const PendingTensor& t) { return t.bytes; }));
  for (const PendingTensor& t : tensors) {
    std::vector<std::byte> data = t.make();
    if (data.size() != t.bytes) {
      throw std::runtime_error(
          fmt::format("tensor {} has {} bytes, {} were announced", t.name, data.size(), t.bytes));
    }
    write_bytes(out, data);
  }
  out.close();
  if (!out) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
}

void write_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  write_bytes(out, bytes);
  out.close();
  if (!out) throw std::runtime_error(fmt::format("cannot write {}", path.string()));
}

void write_safetensors(const std::filesystem::path& path, std::span<const StoredTensor> tensors) {
  write_file(path, encode_safetensors(tensors));
}

}  // namespace ipu_models::testing
