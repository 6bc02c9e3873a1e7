// The files a run leaves on disk for later runs and tools, and the package a
// run can start from instead of packaging: the application package
// (IPU_SIGLIP_PACKAGE_OUTPUT, IPU_SIGLIP_LOAD_PACKAGE), the host input bytes
// (IPU_SIGLIP_INPUT_OUTPUT) and the allocator's SRAM memory profile
// (IPU_MEMORY_PROFILE_OUTPUT); also the plain whole-file reads and writes the
// run driver and the verification use. Files are written whole: created if
// absent or replaced whole (ipu_common::write_output_file: an existing file
// keeps its mode, a link is followed, a FIFO or device is written in place).
// Every failure stops the run: a refused file operation as RunError Io naming
// the variable and the path, any other package error as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <span>
#include <vector>

#include "ipu_package/application.hpp"
#include "ipu_package/memory_profile.hpp"
#include "marwen/environment.hpp"
#include "marwen/run_settings.hpp"

namespace marwen {

// Runs `body`; a refused file operation in it (an ipu_common::FileError, or
// a PackageError of kind Io that carries one) stops the run as RunError Io
// "<variable>: cannot <action> <path>: <reason>", the variable and its colon
// left out when `variable` is empty; a missing folder adds "(its folder must
// exist)".
void with_file_variable(std::string_view variable, const std::function<void()>& body);

// Writes `bytes` as the whole file at `path`. RunError Io as above, e.g.
// "IPU_SIGLIP_INPUT_OUTPUT: cannot create <path>: <reason> (os error N)".
void write_file_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                      std::string_view variable = {});

// The whole of a regular file (a FIFO or device is refused without waiting).
// RunError Io "<variable>: cannot read <path>: <reason>".
std::vector<std::uint8_t> read_file_whole(const std::filesystem::path& path, std::string_view variable = {});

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
