// Helpers of the package file tests: reading a package's message back, and
// editing a package's message to build crafted files.
#pragma once

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "ipu_package/package_error.hpp"
#include "schema/application.capnp.h"

namespace ipu_package::test_support {

inline std::vector<std::uint8_t> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A message read back from bytes (which it copies into aligned words).
class MessageCopy {
 public:
  explicit MessageCopy(const std::vector<std::uint8_t>& bytes)
      : words_(kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word))) {
    std::memcpy(words_.begin(), bytes.data(), words_.size() * sizeof(capnp::word));
    reader_.emplace(words_);
  }
  template <typename T>
  typename T::Reader root() {
    return reader_->getRoot<T>();
  }

 private:
  kj::Array<capnp::word> words_;
  std::optional<capnp::FlatArrayMessageReader> reader_;
};

// The package bytes after `edit` has changed a copy of their root.
template <typename Edit>
std::vector<std::uint8_t> edit_package(const std::vector<std::uint8_t>& bytes, Edit&& edit) {
  MessageCopy original(bytes);
  capnp::MallocMessageBuilder builder;
  builder.setRoot(original.root<schema::Application>());
  edit(builder.getRoot<schema::Application>());
  auto words = capnp::messageToFlatArray(builder);
  auto out = words.asBytes();
  return {out.begin(), out.end()};
}

// The PackageError that `f` throws; the test fails when it throws none.
template <typename F>
PackageError error_of(F&& f) {
  try {
    f();
  } catch (const PackageError& e) {
    return e;
  }
  ADD_FAILURE() << "no PackageError thrown";
  return PackageError::invalid("no error");
}

}  // namespace ipu_package::test_support
