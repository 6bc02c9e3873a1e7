// Moving Cap'n Proto messages between memory and files for the package, the
// cycle-profile and the memory-profile writers and the package reader.
// A message is written through ipu_common::write_output_file (a regular file
// is replaced whole or kept, a link followed, a FIFO or device written in
// place). Files are closed on every path; every error names the path.
#pragma once

#include <capnp/common.h>
#include <capnp/message.h>
#include <kj/array.h>

#include <cstddef>
#include <filesystem>
#include <utility>

#include "ipu_package/package_error.hpp"

namespace ipu_package::detail {

// Runs f, turning an error of the message library into PackageError::Capnp.
template <typename F>
decltype(auto) with_capnp_errors(F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (const kj::Exception& e) {
    throw PackageError::capnp(std::string(e.getDescription().cStr()));
  }
}

// Writes the message in the standard unpacked stream framing. A refused file
// operation (create, write, flush, rename) fails with PackageError::Io naming
// the path; an error of the message library with PackageError::Capnp. On
// failure the named file is left as it was.
void write_message_file(const std::filesystem::path& path, capnp::MessageBuilder& message);

// The whole contents of a file, in words (the last one zero-padded), and its
// length in bytes. Opening fails with PackageError::Io, reading with
// PackageError::Capnp.
struct FileWords {
  kj::Array<capnp::word> words;
  std::size_t bytes = 0;
};
FileWords read_file_words(const std::filesystem::path& path);

}  // namespace ipu_package::detail
