// The kernel cache root as a function of an environment lookup, so that the
// order of the variables can be tried without touching the program's own
// environment; and the check of the per-user fallback folder.
#pragma once

#include <filesystem>

#include "ipu_common/environment.hpp"

namespace ipu_elf::detail {

using ipu_common::EnvironmentLookup;

// The root and whether it is the per-user fallback in the shared temporary
// folder (which must be checked with secure_private_folder before use).
// IPU_KERNEL_CACHE, XDG_CACHE_HOME and HOME count only when set non-empty.
struct CacheRoot {
  std::filesystem::path path;
  bool per_user_fallback = false;
};
CacheRoot kernel_cache_location(const EnvironmentLookup& lookup);
CacheRoot kernel_cache_location();  // from the process environment
std::filesystem::path kernel_cache_root(const EnvironmentLookup& lookup);

// Creates `folder` with mode 0700 when it is missing; fails with ElfError Io
// naming the folder when it is not a folder, belongs to another user or is
// writable by group or others (someone else could plant kernel objects).
void secure_private_folder(const std::filesystem::path& folder);

}  // namespace ipu_elf::detail
