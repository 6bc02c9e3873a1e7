// The files a run leaves on disk for later runs and tools, and the package a
// run can start from instead of packaging: the application package
// (IPU_SIGLIP_PACKAGE_OUTPUT, IPU_SIGLIP_LOAD_PACKAGE), the host input bytes
// (IPU_SIGLIP_INPUT_OUTPUT) and the allocator's SRAM memory profile
// (IPU_MEMORY_PROFILE_OUTPUT); also the plain whole-file reads and writes the
// run driver and the verification use. Files are written whole: created if
// absent, truncated if present, permission bits 0666 before the umask.
// Every failure stops the run: RunError Io for the operating system's
// refusals, the package component's PackageError as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "ipu_package/application.hpp"
#include "ipu_package/memory_profile.hpp"
#include "marwen/environment.hpp"
#include "marwen/run_settings.hpp"

namespace marwen {

// Creates or truncates `path` and writes `bytes` in one piece. RunError Io
// "cannot create <path>: <reason> (os error N)" or "cannot write <path>: ...".
void write_file_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The whole file. RunError Io "cannot read <path>: <reason> (os error N)".
std::vector<std::uint8_t> read_file_whole(const std::filesystem::path& path);

// The package written earlier at `path` (header, blobs and build digest
// checked by the package reader).
ipu_package::Application load_package(const std::filesystem::path& path);

// Writes the memory profile to IPU_MEMORY_PROFILE_OUTPUT (nothing when it is
// unset) and logs "wrote SigLIP allocator memory profile" (path, tiles).
void write_memory_profile(const Environment& env, const ipu_package::memory_profile::MemoryProfile& profile);

// The package file, then the host input file, each when its variable is set;
// a failure of the second leaves the first in place.
void write_output_files(const OutputSettings& settings, const ipu_package::Application& application,
                        std::span<const std::uint8_t> host_input);

}  // namespace marwen
