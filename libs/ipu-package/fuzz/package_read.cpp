// libFuzzer target of the package file reader: any input either reads as a
// valid application or fails with a PackageError; nothing else may escape,
// crash, leak or allocate beyond the bound the reader sets from the input's
// size.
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
    ipu_package::Application app = ipu_package::Application::decode(std::span(data, size));
    // What the reader accepts is valid and can be written again.
    (void)app.encode();
  } catch (const ipu_package::PackageError&) {
  }
  return 0;
}
