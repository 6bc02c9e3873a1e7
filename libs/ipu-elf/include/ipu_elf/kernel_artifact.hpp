// KernelArtifact: the three files of one kernel cache entry, as the toolchain
// returns them to the run program, and their inspection.
#pragma once

#include <filesystem>

#include "ipu_elf/object_summary.hpp"

namespace ipu_elf {

struct KernelArtifact {
  std::filesystem::path gp;        // "kernel.gp", the tile compiler's output
  std::filesystem::path object;    // "kernel.o", the ELF kernel object
  std::filesystem::path metadata;  // "kernel.json", the object tool's metadata text

  // Reads the whole kernel.o (ElfError::io when it cannot be read) and
  // returns inspect_object of its bytes.
  ObjectSummary inspect() const;
};

}  // namespace ipu_elf
