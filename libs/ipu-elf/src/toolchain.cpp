// Toolchain::compile: a cache hit when the entry is complete and inspects
// cleanly, otherwise the popc / pop-objdump runs that rebuild it beside the
// entry and rename the finished files into it.
#include "ipu_elf/toolchain.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "ipu_common/log.hpp"
#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/process.hpp"
#include "kernel_cache.hpp"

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

// The folder one build writes its files into, beside the entry folder and
// private to this build; removed with whatever is left in it.
class BuildFolder {
 public:
  explicit BuildFolder(const std::filesystem::path& entry) {
    static std::atomic<unsigned> counter{0};
    path_ = entry.parent_path() / ("." + entry.filename().string() + ".tmp-" + std::to_string(::getpid()) +
                                   "-" + std::to_string(counter.fetch_add(1)));
    if (::mkdir(path_.c_str(), 0777) != 0) fail_io(errno, path_);
  }
  ~BuildFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  BuildFolder(const BuildFolder&) = delete;
  BuildFolder& operator=(const BuildFolder&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Renames a finished file into the entry: a reader sees the old file or the
// whole new one, never a partly written one.
void move_into_place(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail_io(errno, to);
}

}  // namespace

KernelArtifact Toolchain::compile(const std::filesystem::path& source,
                                  const std::filesystem::path& work_folder, std::string_view name,
                                  std::span<const std::string> arguments) const {
  if (const auto root = detail::kernel_cache_location(); root.per_user_fallback) {
    detail::secure_private_folder(root.path);
  }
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

  // The tools write into a private folder beside the entry; the finished
  // files are renamed into the entry, so runs sharing the cache never read a
  // file another run is still writing.
  const BuildFolder build(artifact.gp.parent_path());
  const KernelArtifact built{build.path() / "kernel.gp", build.path() / "kernel.o", build.path() / "kernel.json"};
  const std::string recipe = fmt::format("kernel {} from {}", name, source.string());
  Command popc{popc_, {"--target", target_}};
  if (!has_optimisation_flag(arguments)) popc.arguments.emplace_back("-O2");
  popc.arguments.insert(popc.arguments.end(), arguments.begin(), arguments.end());
  popc.arguments.insert(popc.arguments.end(), {source.string(), "-o", built.gp.string()});
  popc.recipe = recipe;
  run(popc, "popc");

  {
    const OutputFile object(built.object);
    run(Command{objdump_, {"extract", target_, built.gp.string()}, object.fd(), recipe}, "pop-objdump extract");
  }
  {
    const OutputFile metadata(built.metadata);
    run(Command{objdump_, {"metadata", target_, built.gp.string()}, metadata.fd(), recipe},
        "pop-objdump metadata");
  }
  built.inspect();
  move_into_place(built.gp, artifact.gp);
  move_into_place(built.metadata, artifact.metadata);
  move_into_place(built.object, artifact.object);
  ipu_common::log::info(kLogTarget, "kernel artifact created",
                        {{"object", artifact.object.string()}, {"metadata", artifact.metadata.string()}});
  return artifact;
}

}  // namespace ipu_elf
