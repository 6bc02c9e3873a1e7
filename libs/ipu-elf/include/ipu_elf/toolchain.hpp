// Toolchain: compiles one device codelet source (tile C++ or tile assembly)
// into a Colossus ELF kernel object by running the vendor SDK's tile compiler
// `popc` and object tool `pop-objdump` as child processes, behind an on-disk
// cache addressed by the SHA-256 of everything that determines the output
// (target, source bytes, arguments, identity of both tools). The run program
// builds one from the SDK folder and compiles its codelets one after another.
//
// Cache root, chosen at every call: IPU_KERNEL_CACHE (its value unchanged),
// else XDG_CACHE_HOME/"veltra/kernels", else HOME/".cache/veltra/kernels",
// else this user's own <temporary folder>/"veltra-kernels-<uid>" (created
// 0700; refused when it is not a folder, belongs to another user or is
// writable by group or others); a variable counts only when set non-empty.
// Entry folder: <root>/<key as 64 lowercase hex digits>.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "ipu_common/sha256.hpp"
#include "ipu_elf/kernel_artifact.hpp"

namespace ipu_elf {

class Toolchain {
 public:
  // <sdk_root>/bin/popc, <sdk_root>/bin/pop-objdump, target "ipu21". Touches no file.
  static Toolchain from_sdk(const std::filesystem::path& sdk_root);

  const std::filesystem::path& popc() const noexcept { return popc_; }
  const std::filesystem::path& objdump() const noexcept { return objdump_; }
  const std::string& target() const noexcept { return target_; }

  // The cache entry of the source and arguments, compiled when it is missing
  // or its kernel.o does not inspect cleanly. `name` shows only in log events;
  // the work folder is only created. Runs `popc --target <target> [-O2]
  // <arguments...> <source> -o <kernel.gp>` ("-O2" unless an argument begins
  // with "-O"), then `pop-objdump extract <target> <kernel.gp>` into kernel.o
  // and `pop-objdump metadata <target> <kernel.gp>` into kernel.json, and
  // inspects kernel.o. The three files are made in a private folder beside
  // the entry and renamed into it once kernel.o inspects cleanly (kernel.o
  // last), so concurrent runs never see a partial file. Each tool run is
  // bounded by kToolTimeLimit. Errors: ElfError Io, Tool, and the
  // inspection's Link or Object; on failure nothing reaches the entry.
  KernelArtifact compile(const std::filesystem::path& source, const std::filesystem::path& work_folder,
                         std::string_view name, std::span<const std::string> arguments) const;

  // The entry's three paths, whether they exist or not; creates nothing.
  // ElfError::io when the source or a tool's identity cannot be read.
  KernelArtifact cached_artifact(const std::filesystem::path& source,
                                 std::span<const std::string> arguments) const;

 private:
  std::filesystem::path popc_;
  std::filesystem::path objdump_;
  std::string target_;
};

// Adds a tool's identity to a hash: the bytes of its canonical path (links
// resolved), then its length (u64), modification seconds (u64) and
// nanoseconds (u32) since the UNIX epoch (both 0 before the epoch), integers
// little-endian, no separators. ElfError::io when any of these is unavailable.
void hash_tool_identity(ipu_common::Sha256& hasher, const std::filesystem::path& tool);

// The cache root from the program's environment (see above).
std::filesystem::path kernel_cache_root();

// True when some argument begins with "-O" (then the toolchain adds no "-O2").
bool has_optimisation_flag(std::span<const std::string> arguments);

}  // namespace ipu_elf
