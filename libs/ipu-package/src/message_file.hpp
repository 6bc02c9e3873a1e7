// Moving Cap'n Proto messages between memory and files for the package, the
// cycle-profile and the memory-profile writers and the package reader.
// A message is written to a temporary file beside the named one, flushed to
// disk and renamed over it, so the named file holds a whole message or keeps
// what it held before. Files are closed on every path.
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

// Writes the message in the standard unpacked stream framing. Creating,
// flushing or renaming the file fails with PackageError::Io; writing the
// message's bytes fails with PackageError::Capnp. On failure the temporary
// file is removed and the named file is left as it was.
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
