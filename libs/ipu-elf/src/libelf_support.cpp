/*
 * Initialises libelf once per process and turns libelf's recorded error into ElfError::object.
 */
#include "libelf_support.hpp"

#include <fmt/format.h>

#include "ipu_common/fatal.hpp"
#include "ipu_elf/elf_error.hpp"

namespace ipu_elf::detail {

void init_libelf() {
  // A failed version check is remembered in the static, so every later call ends the process too.
  static const bool ready = elf_version(EV_CURRENT) != EV_NONE;
  if (!ready) ipu_common::fatal("libelf does not support the current ELF version");
}

// elf_errno returns and resets the last error; the value is dropped.
void clear_libelf_error() noexcept { (void)elf_errno(); }

void fail_libelf(std::string_view what) {
  const int error = elf_errno();
  if (error != 0) {
    const char* message = elf_errmsg(error);
    throw ElfError::object(fmt::format("{}: {}", what, message != nullptr ? message : "unknown error"));
  }
  throw ElfError::object(std::string(what));
}

}  // namespace ipu_elf::detail
