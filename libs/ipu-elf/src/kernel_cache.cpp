// The kernel cache key (target, source bytes, the "-O2" rule, arguments, tool
// identities) and the cache root from the environment.
#include "kernel_cache.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/toolchain.hpp"
#include "read_file.hpp"

namespace ipu_elf {

namespace {

// Hashed first into every key; changing it gives every cache entry a new key.
constexpr std::string_view kKeyVersion = "veltra-kernel-cache-v1";

// Each field ends in a NUL byte so field boundaries stay in the hash: the fields "ab","c" and
// "a","bc" give different keys.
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

// Tries IPU_KERNEL_CACHE as the root itself, then XDG_CACHE_HOME and HOME with a subfolder
// appended; e.g. only HOME=/home/u set gives /home/u/.cache/veltra/kernels.
CacheRoot kernel_cache_location(const EnvironmentLookup& lookup) {
  // An empty value counts as unset: it would name the current folder.
  auto set = [&](const char* name) -> std::optional<std::string> {
    auto value = lookup(name);
    if (value && value->empty()) return std::nullopt;
    return value;
  };
  if (auto root = set("IPU_KERNEL_CACHE")) return {std::filesystem::path(*root), false};
  if (auto xdg = set("XDG_CACHE_HOME")) return {std::filesystem::path(*xdg) / "veltra/kernels", false};
  if (auto home = set("HOME")) return {std::filesystem::path(*home) / ".cache/veltra/kernels", false};
  // A folder of this user's own in the shared temporary folder (TMPDIR, else /tmp).
  const auto tmpdir = set("TMPDIR");
  // Only this branch sets per_user_fallback; e.g. effective uid 1000 and no TMPDIR gives
  // /tmp/veltra-kernels-1000.
  return {std::filesystem::path(tmpdir ? *tmpdir : std::string("/tmp")) /
              ("veltra-kernels-" + std::to_string(::geteuid())),
          true};
}

std::filesystem::path kernel_cache_root(const EnvironmentLookup& lookup) {
  return kernel_cache_location(lookup).path;
}

void secure_private_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  // Parent failures are ignored here; the mkdir below reports any that matter.
  std::filesystem::create_directories(folder.parent_path(), ignored);
  // EEXIST is accepted so that an existing path goes on to the type, owner and mode checks.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    throw ElfError::io(std::error_code(errno, std::generic_category()), folder.string());
  }
  struct stat status {};
  // lstat does not follow a symbolic link, so a link at this path fails the folder test.
  if (::lstat(folder.c_str(), &status) != 0) {
    throw ElfError::io(std::error_code(errno, std::generic_category()), folder.string());
  }
  const auto refuse = [&](const std::string& why) {
    throw ElfError::io(std::make_error_code(std::errc::permission_denied),
                       fmt::format("kernel cache folder {} {}; set IPU_KERNEL_CACHE to a folder of your own",
                                   folder.string(), why));
  };
  if (!S_ISDIR(status.st_mode)) refuse("is not a folder");
  if (status.st_uid != ::geteuid()) refuse(fmt::format("is owned by another user (uid {})", status.st_uid));
  // 022 selects the group-write and other-write bits: mode 0755 passes, 0775 or 0757 is refused.
  if ((status.st_mode & 022) != 0) refuse("is writable by group or others");
}

}  // namespace detail

detail::CacheRoot detail::kernel_cache_location() {
  return kernel_cache_location(ipu_common::process_environment_variable);
}

std::filesystem::path kernel_cache_root() {
  return detail::kernel_cache_root(ipu_common::process_environment_variable);
}

// Any argument beginning with -O counts, so "-O0", "-O3" or "-Os" each stop the default "-O2" from
// being hashed.
bool has_optimisation_flag(std::span<const std::string> arguments) {
  for (const std::string& argument : arguments) {
    if (argument.starts_with("-O")) return true;
  }
  return false;
}

// Hashes the resolved path, size and modification time, so replacing or touching the tool changes
// the key while two paths to one file hash alike; a missing tool fails with ElfError Io.
void hash_tool_identity(ipu_common::Sha256& hasher, const std::filesystem::path& tool) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(tool, error);
  if (error) throw ElfError::io(error, tool.string());
  struct stat status {};
  if (::stat(canonical.c_str(), &status) != 0) {
    throw ElfError::io(std::error_code(errno, std::generic_category()), canonical.string());
  }
  // A modification time before the epoch is hashed as zero seconds and zero nanoseconds instead of
  // being cast from a negative value.
  const bool before_epoch = status.st_mtim.tv_sec < 0;
  hasher.update(std::string_view(canonical.native()));
  hasher.update_u64(static_cast<std::uint64_t>(status.st_size));
  hasher.update_u64(before_epoch ? 0 : static_cast<std::uint64_t>(status.st_mtim.tv_sec));
  hasher.update_u32(before_epoch ? 0 : static_cast<std::uint32_t>(status.st_mtim.tv_nsec));
}

// Builds the tool paths under sdk_root/bin without checking that they exist; the target is fixed
// at ipu21.
Toolchain Toolchain::from_sdk(const std::filesystem::path& sdk_root) {
  Toolchain toolchain;
  toolchain.popc_ = sdk_root / "bin" / "popc";
  toolchain.objdump_ = sdk_root / "bin" / "pop-objdump";
  toolchain.target_ = "ipu21";
  return toolchain;
}

// Only computes where the artifact would live: nothing is created or compiled, but the source is
// read and both tools are resolved and stat'ed, so any of them failing throws.
KernelArtifact Toolchain::cached_artifact(const std::filesystem::path& source,
                                          std::span<const std::string> arguments) const {
  ipu_common::Sha256 hasher;
  update_with_nul(hasher, kKeyVersion);
  update_with_nul(hasher, target_);
  update_with_nul(hasher, detail::read_file(source));
  // No arguments and the single argument "-O2" hash the same bytes, so they share one cache entry.
  if (!has_optimisation_flag(arguments)) update_with_nul(hasher, std::string_view("-O2"));
  for (const std::string& argument : arguments) update_with_nul(hasher, argument);
  hash_tool_identity(hasher, popc_);
  hash_tool_identity(hasher, objdump_);

  // The hex digest names the entry folder, which holds the .gp, .o and .json files.
  const std::filesystem::path entry = kernel_cache_root() / ipu_common::hex_digest(hasher.finish());
  return KernelArtifact{entry / "kernel.gp", entry / "kernel.o", entry / "kernel.json"};
}

}  // namespace ipu_elf
