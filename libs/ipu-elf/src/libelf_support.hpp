// Shared helpers over libelf: the one-time library initialisation, the owning
// handle of an Elf descriptor and the conversion of libelf failures into
// ElfError::object.
#pragma once

#include <gelf.h>
#include <libelf.h>

#include <memory>
#include <string_view>

namespace ipu_elf::detail {

// Calls elf_version(EV_CURRENT) once per process (thread-safe).
void init_libelf();

struct ElfDeleter {
  void operator()(Elf* elf) const noexcept { elf_end(elf); }
};
using ElfHandle = std::unique_ptr<Elf, ElfDeleter>;

// Clears libelf's pending error so that a later failure reports its own cause.
void clear_libelf_error() noexcept;

// Throws ElfError::object "<what>: <libelf's message>" (just "<what>" when
// libelf recorded no error).
[[noreturn]] void fail_libelf(std::string_view what);

}  // namespace ipu_elf::detail
