// Toolchain::compile: a cache hit when the entry is complete and inspects
// cleanly, otherwise the popc / pop-objdump runs that rebuild it in place.
#include "ipu_elf/toolchain.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ipu_common/log.hpp"
#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/process.hpp"

namespace ipu_elf {

namespace {

constexpr std::string_view kLogTarget = "ipu_elf::toolchain";

[[noreturn]] void fail_io(int error, const std::filesystem::path& path) {
  throw ElfError::io(std::error_code(error, std::generic_category()), path.string());
}

// Complete: all three files are regular files and kernel.o inspects cleanly.
// A failed inspection only means the entry is rebuilt.
bool complete(const KernelArtifact& artifact) {
  std::error_code ignored;
  for (const auto* path : {&artifact.object, &artifact.metadata, &artifact.gp}) {
    if (!std::filesystem::is_regular_file(*path, ignored)) return false;
  }
  try {
    artifact.inspect();
    return true;
  } catch (const ElfError&) {
    return false;
  }
}

// Creates a folder and its missing parents (mode 0777 before the umask).
void create_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) throw ElfError::io(error, folder.string());
}

// An output file opened for writing: created (0666 before the umask) or truncated.
class OutputFile {
 public:
  explicit OutputFile(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) {
    if (fd_ < 0) fail_io(errno, path);
  }
  ~OutputFile() { ::close(fd_); }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  int fd() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

KernelArtifact Toolchain::compile(const std::filesystem::path& source,
                                  const std::filesystem::path& work_folder, std::string_view name,
                                  std::span<const std::string> arguments) const {
  KernelArtifact artifact = cached_artifact(source, arguments);
  if (complete(artifact)) {
    ipu_common::log::debug(kLogTarget, "using cached kernel artifact",
                           {{"source", source.string()}, {"name", name}});
    return artifact;
  }
  ipu_common::log::info(kLogTarget, "compiling kernel",
                        {{"source", source.string()}, {"name", name}, {"target", target_}});
  create_folders(work_folder);
  create_folders(artifact.gp.parent_path());

  Command popc{popc_, {"--target", target_}};
  if (!has_optimisation_flag(arguments)) popc.arguments.emplace_back("-O2");
  popc.arguments.insert(popc.arguments.end(), arguments.begin(), arguments.end());
  popc.arguments.insert(popc.arguments.end(), {source.string(), "-o", artifact.gp.string()});
  run(popc, "popc");

  {
    const OutputFile object(artifact.object);
    run(Command{objdump_, {"extract", target_, artifact.gp.string()}, object.fd()}, "pop-objdump extract");
  }
  {
    const OutputFile metadata(artifact.metadata);
    run(Command{objdump_, {"metadata", target_, artifact.gp.string()}, metadata.fd()},
        "pop-objdump metadata");
  }
  artifact.inspect();
  ipu_common::log::info(kLogTarget, "kernel artifact created",
                        {{"object", artifact.object.string()}, {"metadata", artifact.metadata.string()}});
  return artifact;
}

}  // namespace ipu_elf
