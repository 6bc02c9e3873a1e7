// TensorArchive: mapped storage, look-ups by name and F32 decoding.
#include "ipu_models/tensor_archive.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "file_bytes.hpp"
#include "ipu_models/model_error.hpp"
#include "safetensors_header.hpp"

namespace ipu_models {

// The archive's bytes: a file mapping or an owned buffer.
class TensorArchive::Storage {
 public:
  // bytes_ points into map_. Because it is declared after map_ and owned_, it is initialised after
  // whichever of them holds the data.
  explicit Storage(detail::MappedFile map) : map_(std::move(map)), bytes_(map_.bytes()) {}
  // A span over the moved-in vector; it stays valid only while this Storage does not move.
  explicit Storage(std::vector<std::byte> owned) : owned_(std::move(owned)), bytes_(owned_) {}
  std::span<const std::byte> bytes() const noexcept { return bytes_; }

 private:
  // Exactly one of these two holds the data; the other stays empty.
  detail::MappedFile map_;
  std::vector<std::byte> owned_;
  std::span<const std::byte> bytes_;
};

namespace {

// Parses the whole header again on every call and searches it linearly, throwing tensor_not_found
// when the name is absent. The returned offsets are absolute, and the parser has checked them
// against the file.
detail::SafeTensorsEntry find_entry(std::span<const std::byte> file, std::string_view name) {
  std::vector<detail::SafeTensorsEntry> entries = detail::parse_safetensors_header(file);
  auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.name == name; });
  if (it == entries.end()) throw ModelError::tensor_not_found(name);
  return std::move(*it);
}

}  // namespace

// Storage lives on the heap, so moving a TensorArchive moves only the pointer, and Storage's
// internal span stays valid.
TensorArchive::TensorArchive(std::unique_ptr<Storage> storage) : storage_(std::move(storage)) {}
// Defined here, where Storage is a complete type, as unique_ptr's deleter requires.
TensorArchive::~TensorArchive() = default;
TensorArchive::TensorArchive(TensorArchive&&) noexcept = default;
TensorArchive& TensorArchive::operator=(TensorArchive&&) noexcept = default;

// A moved-from archive has no storage and yields an empty span.
std::span<const std::byte> TensorArchive::bytes() const noexcept {
  return storage_ ? storage_->bytes() : std::span<const std::byte>();
}

// The header is parsed here only to reject a malformed file early. Later look-ups parse it again
// from the mapped bytes.
TensorArchive TensorArchive::open(const std::filesystem::path& path) {
  auto storage = std::make_unique<Storage>(detail::MappedFile::open(path));
  detail::parse_safetensors_header(storage->bytes());  // checked once; nothing kept
  return TensorArchive(std::move(storage));
}

TensorArchive TensorArchive::from_bytes(std::vector<std::byte> bytes) {
  auto storage = std::make_unique<Storage>(std::move(bytes));
  detail::parse_safetensors_header(storage->bytes());
  return TensorArchive(std::move(storage));
}

// The parser has already made the byte length equal the element count times 4, so the division is
// exact: offsets 1000 to 1064 give 16 floats.
std::vector<float> TensorArchive::tensor_f32(std::string_view name) const {
  detail::SafeTensorsEntry entry = find_entry(bytes(), name);
  if (entry.dtype != "F32") {
    throw ModelError::invalid(fmt::format("{} has {} data, expected F32", name, entry.dtype));
  }
  // The data may sit at any byte offset: copy it out, never cast in place.
  std::vector<float> values((entry.end - entry.begin) / sizeof(float));
  const std::byte* source = bytes().data() + entry.begin;
  if constexpr (std::endian::native == std::endian::little) {
    // An empty tensor skips memcpy, since data() of an empty vector may be null.
    if (!values.empty()) std::memcpy(values.data(), source, values.size() * sizeof(float));
  } else {
    // On a big-endian host, each stored little-endian word is byte-swapped before its bits become
    // a float.
    for (std::size_t i = 0; i < values.size(); ++i) {
      std::uint32_t word = 0;
      std::memcpy(&word, source + 4 * i, 4);
      values[i] = std::bit_cast<float>(std::byteswap(word));
    }
  }
  return values;
}

std::vector<std::size_t> TensorArchive::tensor_shape(std::string_view name) const {
  return find_entry(bytes(), name).shape;
}

std::string TensorArchive::tensor_dtype(std::string_view name) const {
  return find_entry(bytes(), name).dtype;
}

// Names come back in data-offset order, not in the header's key order.
std::vector<std::string> TensorArchive::tensor_names() const {
  std::vector<std::string> names;
  for (auto& entry : detail::parse_safetensors_header(bytes())) names.push_back(std::move(entry.name));
  return names;
}

}  // namespace ipu_models
