// Output files of a run and the loading of a stored package.
#include "marwen/output_files.hpp"

#include <system_error>

#include "ipu_common/file_io.hpp"
#include "ipu_package/package_error.hpp"

#include "ipu_common/log.hpp"
#include "marwen/run_error.hpp"
#include "marwen/variables.hpp"

namespace marwen {

// Runs body and turns a file error into an I/O RunError prefixed with the variable name, or
// without a prefix when the variable is empty. A file error carried as the source of an I/O
// PackageError is unwrapped the same way; any other package error is rethrown.
void with_file_variable(std::string_view variable, const std::function<void()>& body) {
  auto stop = [&](const ipu_common::FileError& error) {
    // A missing path on any action other than read is taken as a missing parent folder, so only
    // then is the hint added.
    const std::string hint =
        error.code() == std::errc::no_such_file_or_directory && error.action() != "read"
            ? " (its folder must exist)"
            : "";
    if (variable.empty()) throw RunError::io(error.display() + hint);
    throw RunError::io(fmt::format("{}: {}{}", variable, error.display(), hint));
  };
  try {
    body();
  } catch (const ipu_common::FileError& error) {
    stop(error);
  } catch (const ipu_package::PackageError& error) {
    const auto* file = dynamic_cast<const ipu_common::FileError*>(error.source());
    // The bare throw rethrows the original PackageError with its dynamic type.
    if (error.kind() != ipu_package::PackageError::Kind::Io || file == nullptr) throw;
    stop(*file);
  }
}

void write_file_whole(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                      std::string_view variable) {
  with_file_variable(variable, [&] { ipu_common::write_output_file(path, bytes); });
}

std::vector<std::uint8_t> read_file_whole(const std::filesystem::path& path, std::string_view variable) {
  std::vector<std::uint8_t> bytes;
  with_file_variable(variable, [&] { bytes = ipu_common::read_regular_file(path); });
  return bytes;
}

ipu_package::Application load_package(const std::filesystem::path& path) {
  ipu_package::Application application;
  // Errors name the load-package variable even though the path comes from the argument.
  with_file_variable(vars::kLoadPackage, [&] { application = ipu_package::Application::read(path); });
  return application;
}

void write_memory_profile(const Environment& env, const ipu_package::memory_profile::MemoryProfile& profile) {
  const auto path = env.path(vars::kMemoryProfileOutput);
  // Nothing is written or logged when the variable is unset.
  if (!path) return;
  with_file_variable(vars::kMemoryProfileOutput, [&] { profile.write(*path); });
  ipu_common::log::info("marwen", "wrote SigLIP allocator memory profile",
                        {{"path", path->string()}, {"tiles", profile.tiles.size()}});
}

void write_output_files(const OutputSettings& settings, const ipu_package::Application& application,
                        std::span<const std::uint8_t> host_input) {
  // Each file is written only when its path is set, the package before the input bytes.
  if (settings.package_output) {
    with_file_variable(vars::kPackageOutput, [&] { application.write(*settings.package_output); });
  }
  if (settings.input_output) write_file_whole(*settings.input_output, host_input, vars::kInputOutput);
}

}  // namespace marwen
