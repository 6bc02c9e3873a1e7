// The kernel cache key (target, source bytes, the "-O2" rule, arguments, tool
// identities) and the cache root from the environment.
#include "kernel_cache.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/toolchain.hpp"
#include "read_file.hpp"

namespace ipu_elf {

namespace {

constexpr std::string_view kKeyVersion = "veltra-kernel-cache-v1";

void update_with_nul(ipu_common::Sha256& hasher, std::string_view text) {
  hasher.update(text);
  hasher.update(std::string_view("\0", 1));
}

void update_with_nul(ipu_common::Sha256& hasher, std::span<const std::uint8_t> bytes) {
  hasher.update(bytes);
  hasher.update(std::string_view("\0", 1));
}

}  // namespace

namespace detail {

std::filesystem::path kernel_cache_root(const EnvironmentLookup& lookup) {
  if (auto root = lookup("IPU_KERNEL_CACHE")) return std::filesystem::path(*root);
  if (auto xdg = lookup("XDG_CACHE_HOME")) return std::filesystem::path(*xdg) / "veltra/kernels";
  if (auto home = lookup("HOME")) return std::filesystem::path(*home) / ".cache/veltra/kernels";
  // The temporary folder as the platform names it: TMPDIR, else /tmp.
  const auto tmpdir = lookup("TMPDIR");
  return std::filesystem::path(tmpdir ? *tmpdir : std::string("/tmp")) / "veltra-kernels";
}

}  // namespace detail

std::filesystem::path kernel_cache_root() {
  return detail::kernel_cache_root([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

bool has_optimisation_flag(std::span<const std::string> arguments) {
  for (const std::string& argument : arguments) {
    if (argument.starts_with("-O")) return true;
  }
  return false;
}

void hash_tool_identity(ipu_common::Sha256& hasher, const std::filesystem::path& tool) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(tool, error);
  if (error) throw ElfError::io(error, tool.string());
  struct stat status {};
  if (::stat(canonical.c_str(), &status) != 0) {
    throw ElfError::io(std::error_code(errno, std::generic_category()), canonical.string());
  }
  const bool before_epoch = status.st_mtim.tv_sec < 0;
  hasher.update(std::string_view(canonical.native()));
  hasher.update_u64(static_cast<std::uint64_t>(status.st_size));
  hasher.update_u64(before_epoch ? 0 : static_cast<std::uint64_t>(status.st_mtim.tv_sec));
  hasher.update_u32(before_epoch ? 0 : static_cast<std::uint32_t>(status.st_mtim.tv_nsec));
}

Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk_root) {
  Toolchain toolchain;
  toolchain.popc_ = sdk_root / "bin" / "popc";
  toolchain.objdump_ = sdk_root / "bin" / "pop-objdump";
  toolchain.target_ = "ipu21";
  return toolchain;
}

KernelArtifact Toolchain::cached_artifact(const std::filesystem::path& source,
                                          std::span<const std::string> arguments) const {
  ipu_common::Sha256 hasher;
  update_with_nul(hasher, kKeyVersion);
  update_with_nul(hasher, target_);
  update_with_nul(hasher, detail::read_file(source));
  if (!has_optimisation_flag(arguments)) update_with_nul(hasher, std::string_view("-O2"));
  for (const std::string& argument : arguments) update_with_nul(hasher, argument);
  hash_tool_identity(hasher, popc_);
  hash_tool_identity(hasher, objdump_);

  const std::filesystem::path entry = kernel_cache_root() / ipu_common::hex_digest(hasher.finish());
  return KernelArtifact{entry / "kernel.gp", entry / "kernel.o", entry / "kernel.json"};
}

}  // namespace ipu_elf
