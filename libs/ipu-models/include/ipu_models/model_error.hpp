// ModelError: the one exception type of the model reader (config.json, the
// safetensors weight and reference-activation files). Kinds: Io (the file
// system), SafeTensors (a malformed archive or a missing tensor), Invalid (a
// model that does not match its configuration) and Json (config.json).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ipu_common/error.hpp"

namespace ipu_models {

class ModelError : public ipu_common::Error {
 public:
  enum class Kind : std::uint8_t { Io, SafeTensors, Invalid, Json };

  // What went wrong inside a safetensors archive.
  enum class SafeTensorsFault : std::uint8_t {
    None,      // not a SafeTensors error
    Header,    // header length, JSON, entry fields, data types or shapes
    Layout,    // data offsets: out of bounds, out of order, overlapping, sized wrongly
    NotFound,  // no tensor of the requested name
  };

  // "I/O error: {context}: {strerror} (os error {code})"
  static ModelError io(std::string_view context, int os_error);
  // "SafeTensors error: {message}"
  static ModelError safetensors(SafeTensorsFault fault, std::string message);
  // "SafeTensors error: tensor \"{name}\" not found"
  static ModelError tensor_not_found(std::string_view name);
  // "invalid SigLIP model: {message}"
  static ModelError invalid(std::string message);
  // "model metadata error: {message}"
  static ModelError json(std::string message);

  Kind kind() const noexcept { return kind_; }
  // The payload text: the I/O error, the archive's or the JSON reader's
  // message, or the Invalid message (the display without its prefix).
  const std::string& message() const noexcept { return message_; }
  // The operating system's error number of an Io error, else 0.
  int os_error() const noexcept { return os_error_; }
  SafeTensorsFault safetensors_fault() const noexcept { return fault_; }

  // Io("..."), SafeTensors(Header("...")), SafeTensors(NotFound("name")),
  // Invalid("..."), Json("...").
  std::string debug() const override;
  std::string_view kind_name() const noexcept override;

 private:
  ModelError(Kind kind, std::string display, std::string message, int os_error, SafeTensorsFault fault);

  Kind kind_;
  std::string message_;
  int os_error_;
  SafeTensorsFault fault_;
  std::string not_found_name_;
};

}  // namespace ipu_models
