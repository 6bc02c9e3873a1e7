// TensorArchive: a safetensors file memory-mapped read-only, serving tensors
// by name. The weights reader keeps one over "model.safetensors"; the run
// program opens one over the reference-activation file and reads its stages
// ("patch_and_position", "encoder_layer_00_norm1", ..., "pooler_output") by
// name. The header is checked when the archive is opened and parsed again at
// every look-up; nothing of it is kept, and tensor data is copied out only
// when asked for.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ipu_models {

class TensorArchive {
 public:
  // Maps the whole file read-only and checks its header. Throws ModelError:
  // Io when the file cannot be opened, inspected or mapped, SafeTensors when
  // its header or data layout is malformed.
  static TensorArchive open(const std::filesystem::path& path);
  // An archive over bytes held in memory (tests and fuzzing), checked as by
  // open.
  static TensorArchive from_bytes(std::vector<std::byte> bytes);

  ~TensorArchive();
  TensorArchive(TensorArchive&&) noexcept;
  TensorArchive& operator=(TensorArchive&&) noexcept;

  // The tensor's values as 32-bit floats, row-major as stored. Throws
  // ModelError: SafeTensors (malformed header, or NotFound for an unknown
  // name), Invalid "{name} has {dtype} data, expected F32" for another type.
  std::vector<float> tensor_f32(std::string_view name) const;
  // The tensor's dimensions. Throws as tensor_f32 for a malformed header or
  // an unknown name.
  std::vector<std::size_t> tensor_shape(std::string_view name) const;
  // The stored data type name of a tensor ("F32", "F16", ...).
  std::string tensor_dtype(std::string_view name) const;
  // Every tensor name, in the order of the tensors' data.
  std::vector<std::string> tensor_names() const;
  // Every tensor's name and stored data type name, in the order of the
  // tensors' data (one header parse for the whole list).
  std::vector<std::pair<std::string, std::string>> tensor_dtypes() const;

 private:
  class Storage;
  explicit TensorArchive(std::unique_ptr<Storage> storage);
  std::span<const std::byte> bytes() const noexcept;

  std::unique_ptr<Storage> storage_;
};

}  // namespace ipu_models
