// The kernel cache root as a function of an environment lookup, so that the
// order of the variables can be tried without touching the program's own
// environment.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace ipu_elf::detail {

// The value of an environment variable, or nothing when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

std::filesystem::path kernel_cache_root(const EnvironmentLookup& lookup);

}  // namespace ipu_elf::detail
