/*
 * Tests how the kernel cache is located and keyed: which environment variable picks the cache
 * root, how the per-user fallback folder is made private or refused, how a tool is identified by
 * canonical path, size and modification time, and which bytes cached_artifact hashes into an
 * entry's folder name. Variable lookups go through a map or through scoped variables, and every
 * test works in a temporary scratch folder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <map>

#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/toolchain.hpp"
#include "kernel_cache.hpp"
#include "test_support/temp_folder.hpp"
#include "toolchain_test_support.hpp"

namespace ipu_elf {
namespace {

using Environment = std::map<std::string, std::string>;

// Feeds kernel_cache_root from the map instead of the process environment; a missing key gives
// nullopt, so an unset variable and an empty one are distinct inputs.
std::filesystem::path root_with(const Environment& environment) {
  return detail::kernel_cache_root([&](std::string_view name) -> std::optional<std::string> {
    const auto found = environment.find(std::string(name));
    if (found == environment.end()) return std::nullopt;
    return found->second;
  });
}

// Precedence: IPU_KERNEL_CACHE as given, then XDG_CACHE_HOME plus /veltra/kernels, then HOME plus
// /.cache/veltra/kernels, then TMPDIR or /tmp plus veltra-kernels-<euid>.
TEST(KernelCacheRoot, FirstSetVariableWinsEvenWhenEmpty) {
  const Environment all = {
      {"IPU_KERNEL_CACHE", "/k"}, {"XDG_CACHE_HOME", "/x"}, {"HOME", "/h"}, {"TMPDIR", "/t"}};
  EXPECT_EQ(root_with(all), "/k");
  Environment no_cache = all;
  no_cache.erase("IPU_KERNEL_CACHE");
  EXPECT_EQ(root_with(no_cache), "/x/veltra/kernels");
  EXPECT_EQ(root_with({{"HOME", "/h"}, {"TMPDIR", "/t"}}), "/h/.cache/veltra/kernels");
  // The fallback in the shared temporary folder is this user's own.
  const std::string uid = std::to_string(::geteuid());
  EXPECT_EQ(root_with({{"TMPDIR", "/t"}}), "/t/veltra-kernels-" + uid);
  EXPECT_EQ(root_with({}), "/tmp/veltra-kernels-" + uid);
  // An empty value counts as unset: it would fill the current folder.
  EXPECT_EQ(root_with({{"IPU_KERNEL_CACHE", ""}, {"HOME", "/h"}}), "/h/.cache/veltra/kernels");
  EXPECT_EQ(root_with({{"XDG_CACHE_HOME", ""}, {"HOME", "/h"}}), "/h/.cache/veltra/kernels");
  // With both empty and nothing else set, the root falls through to /tmp.
  EXPECT_EQ(root_with({{"IPU_KERNEL_CACHE", ""}, {"HOME", ""}}), "/tmp/veltra-kernels-" + uid);
}

TEST(KernelCacheRoot, PerUserFallbackIsPrivateOrRefused) {
  test_support::TempFolder scratch{"ipu-elf-test"};
  const std::filesystem::path folder = scratch / "veltra-kernels-me";
  // The umask is cleared so that the 0700 checked below must come from the function itself, not
  // from the umask.
  const mode_t old = ::umask(0);
  detail::secure_private_folder(folder);
  ::umask(old);
  EXPECT_EQ(testing::mode_of(folder), 0700u);
  detail::secure_private_folder(folder);  // an existing private folder is accepted

  const auto refusal = [](const std::filesystem::path& path) -> std::string {
    try {
      detail::secure_private_folder(path);
    } catch (const ElfError& error) {
      return error.debug();
    }
    return "accepted";
  };
  // A group-writable folder is refused with a permission-denied Io error whose message points to
  // IPU_KERNEL_CACHE.
  ASSERT_EQ(::chmod(folder.c_str(), 0770), 0);
  EXPECT_EQ(refusal(folder), "Io(\"kernel cache folder " + folder.string() +
                                 " is writable by group or others; set IPU_KERNEL_CACHE to a folder of your "
                                 "own: Permission denied\")");
  testing::write_text(scratch / "planted", "x");
  EXPECT_NE(refusal(scratch / "planted").find("is not a folder"), std::string::npos);
  // A symlink to a private folder is still refused as not a folder, so the check does not follow
  // the link.
  std::filesystem::create_symlink(folder, scratch / "link");
  EXPECT_NE(refusal(scratch / "link").find("is not a folder"), std::string::npos);
  // A folder of another user: the root folder belongs to root.
  if (::geteuid() != 0) {
    EXPECT_NE(refusal("/").find("is owned by another user (uid 0)"), std::string::npos);
  }
}

TEST(ToolIdentity, CanonicalPathLengthAndModificationTime) {
  test_support::TempFolder scratch{"ipu-elf-test"};
  const std::filesystem::path tool = scratch / "tool";
  testing::write_text(tool, "twelve bytes");
  // UTIME_OMIT leaves the access time alone; the modification time is set to these seconds and
  // nanoseconds.
  const timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 123'456'789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tool.c_str(), times, 0), 0);
  std::filesystem::create_directory_symlink(scratch.path(), scratch / "link");

  ipu_common::Sha256 through_link;
  hash_tool_identity(through_link, scratch / "link" / "tool");
  ipu_common::Sha256 expected;
  // The identity is hashed as the canonical path, the size as u64 (12 for "twelve bytes"), the
  // seconds as u64 and the nanoseconds as u32, so hashing through the directory link must match.
  expected.update(std::filesystem::canonical(tool).native());
  expected.update_u64(12);
  expected.update_u64(1'700'000'000);
  expected.update_u32(123'456'789);
  EXPECT_EQ(through_link.finish(), expected.finish());

  ipu_common::Sha256 missing;
  try {
    hash_tool_identity(missing, scratch / "absent");
    FAIL();
  } catch (const ElfError& error) {
    EXPECT_EQ(error.kind(), ElfError::Kind::Io);
  }

  // A modification time of -5 s 7 ns; the expectation below shows that a time before the epoch
  // hashes as 0 seconds and 0 nanoseconds.
  const timespec before_epoch[2] = {{0, UTIME_OMIT}, {-5, 7}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tool.c_str(), before_epoch, 0), 0);
  struct stat status {};
  ASSERT_EQ(::stat(tool.c_str(), &status), 0);
  // Skipped where the file system cannot keep a negative time.
  if (status.st_mtim.tv_sec >= 0) GTEST_SKIP() << "the file system keeps no times before the epoch";
  ipu_common::Sha256 old;
  hash_tool_identity(old, tool);
  ipu_common::Sha256 zero_time;
  zero_time.update(std::filesystem::canonical(tool).native());
  zero_time.update_u64(12);
  zero_time.update_u64(0);
  zero_time.update_u32(0);
  EXPECT_EQ(old.finish(), zero_time.finish());
}

// The key is the SHA-256 of exactly this byte sequence.
std::string expected_key(const Toolchain& toolchain, const std::string& source, bool implicit_o2,
                         const std::vector<std::string>& arguments) {
  ipu_common::Sha256 hasher;
  // A single NUL byte ends each field, so the fields "ab" and "c" give a different key from "a"
  // and "bc".
  const std::string_view nul("\0", 1);
  hasher.update("veltra-kernel-cache-v1");
  hasher.update(nul);
  hasher.update("ipu21");
  hasher.update(nul);
  // The key covers the source's contents, not its path.
  hasher.update(source);
  hasher.update(nul);
  // -O2 enters the key only when popc receives it implicitly, ahead of the user's arguments.
  if (implicit_o2) {
    hasher.update("-O2");
    hasher.update(nul);
  }
  for (const std::string& argument : arguments) {
    hasher.update(argument);
    hasher.update(nul);
  }
  // The tool identities come last, so replacing or touching popc or pop-objdump changes every key.
  hash_tool_identity(hasher, toolchain.popc());
  hash_tool_identity(hasher, toolchain.objdump());
  return ipu_common::hex_digest(hasher.finish());
}

TEST(CachedArtifact, KeyBytesAndTheOptimisationRule) {
  test_support::TempFolder scratch{"ipu-elf-test"};
  const testing::ScopedVariable cache("IPU_KERNEL_CACHE", (scratch / "cache").string());
  const Toolchain toolchain = Toolchain::from_sdk(MARWEN_STAND_IN_SDK);
  const std::string text = "  .globl veltra_k\nveltra_k:\n";
  testing::write_text(scratch / "k.S", text);

  struct Case {
    std::vector<std::string> arguments;
    bool implicit_o2;
  };
  // Per these cases, -O, -O1, -Os and -O3 count as optimisation flags and suppress the implicit
  // -O2, while the lower-case -o and -DX=1 do not.
  const Case cases[] = {{{}, true},       {{"-DX=1"}, true},        {{"-o"}, true},
                        {{"-O1"}, false}, {{"-DX=1", "-O"}, false}, {{"-Os", "-O3"}, false}};
  for (const Case& c : cases) {
    const KernelArtifact artifact = toolchain.cached_artifact(scratch / "k.S", c.arguments);
    const std::filesystem::path entry =
        scratch / "cache" / expected_key(toolchain, text, c.implicit_o2, c.arguments);
    EXPECT_EQ(artifact.gp, entry / "kernel.gp");
    EXPECT_EQ(artifact.object, entry / "kernel.o");
    EXPECT_EQ(artifact.metadata, entry / "kernel.json");
  }
  // cached_artifact only computes paths; creating the folders is left to compile.
  EXPECT_FALSE(std::filesystem::exists(scratch / "cache")) << "cached_artifact creates nothing";
  EXPECT_NE(toolchain.cached_artifact(scratch / "k.S", std::vector<std::string>{"-O1"}).gp,
            toolchain.cached_artifact(scratch / "k.S", std::vector<std::string>{}).gp);
}

TEST(CachedArtifact, DependsOnlyOnBytesNotPathOrIncludes) {
  test_support::TempFolder scratch{"ipu-elf-test"};
  // An empty value counts as unset, so the root falls back to another variable and the entry path
  // stays absolute.
  const testing::ScopedVariable cache("IPU_KERNEL_CACHE", "");
  const Toolchain toolchain = Toolchain::from_sdk(MARWEN_STAND_IN_SDK);
  std::filesystem::create_directory(scratch / "elsewhere");
  testing::write_text(scratch / "a.S", "#include \"h.inc\"\n");
  testing::write_text(scratch / "elsewhere" / "b.S", "#include \"h.inc\"\n");
  testing::write_text(scratch / "h.inc", "  .globl one\n");
  const std::vector<std::string> none;
  const KernelArtifact a = toolchain.cached_artifact(scratch / "a.S", none);
  // The same bytes in different folders give the same entry, and changing an included file leaves
  // the key unchanged because only the source's own bytes are hashed.
  EXPECT_EQ(a.gp, toolchain.cached_artifact(scratch / "elsewhere" / "b.S", none).gp);
  testing::write_text(scratch / "h.inc", "  .globl two\n");
  EXPECT_EQ(a.gp, toolchain.cached_artifact(scratch / "a.S", none).gp);
  // An empty IPU_KERNEL_CACHE counts as unset: entries never land in the current folder.
  EXPECT_TRUE(a.gp.is_absolute());
}

TEST(CachedArtifact, UnreadableSourceOrToolIsIo) {
  test_support::TempFolder scratch{"ipu-elf-test"};
  const testing::ScopedVariable cache("IPU_KERNEL_CACHE", (scratch / "cache").string());
  testing::write_text(scratch / "k.S", "");
  const std::vector<std::string> none;
  // A missing source, or an SDK folder without the tools, both surface from cached_artifact as Io
  // with ENOENT.
  for (const auto& [sdk, source] :
       {std::pair{std::filesystem::path(MARWEN_STAND_IN_SDK), scratch / "absent.S"},
        std::pair{scratch / "no-sdk", scratch / "k.S"}}) {
    try {
      Toolchain::from_sdk(sdk).cached_artifact(source, none);
      ADD_FAILURE() << source;
    } catch (const ElfError& error) {
      EXPECT_EQ(error.kind(), ElfError::Kind::Io);
      EXPECT_EQ(error.io_code(), std::errc::no_such_file_or_directory);
    }
  }
}

TEST(Toolchain, FromSdkJoinsTheToolPaths) {
  // The tools are bin/popc and bin/pop-objdump under the SDK, and the target is ipu21.
  const Toolchain toolchain = Toolchain::from_sdk("/opt/sdk");
  EXPECT_EQ(toolchain.popc(), "/opt/sdk/bin/popc");
  EXPECT_EQ(toolchain.objdump(), "/opt/sdk/bin/pop-objdump");
  EXPECT_EQ(toolchain.target(), "ipu21");
}

}  // namespace
}  // namespace ipu_elf
