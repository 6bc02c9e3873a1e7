// libFuzzer target of the package file reader: any input either reads as a
// valid application or fails with a PackageError; nothing else may escape,
// crash, leak or allocate beyond the fuzzer's own bound on unpacked blobs
// (128 times the input's size, at least 64 MiB).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "ipu_common/log.hpp"
#include "ipu_package/application.hpp"
#include "ipu_package/package_error.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The reader's events would only slow the run down.
  ipu_common::log::configure_stdout(ipu_common::log::Filter::parse("off"), ipu_common::log::Format::Text,
                                    false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    constexpr std::uint64_t kFloor = 64ull << 20;
    const std::uint64_t limit = std::max<std::uint64_t>(kFloor, std::uint64_t{size} * 128);
    ipu_package::Application app = ipu_package::Application::decode(std::span(data, size), limit);
    // What the reader accepts is valid and can be written again.
    (void)app.encode();
  } catch (const ipu_package::PackageError&) {
  }
  return 0;
}
