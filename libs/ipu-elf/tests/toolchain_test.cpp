// Toolchain::compile against the stand-in SDK (and small scripted SDKs for
// failing tools), with the kernel cache in a scratch folder.
#include "ipu_elf/toolchain.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "ipu_common/log.hpp"
#include "ipu_elf/elf_error.hpp"
#include "test_support/temp_folder.hpp"
#include "toolchain_test_support.hpp"

namespace ipu_elf {
namespace {

using ::testing::ElementsAre;
using Arguments = std::vector<std::string>;
namespace log = ipu_common::log;

// The symbol and its section name both contain veltra_add_f16, so a -D rename of that word reaches
// both, as the first test expects.
constexpr std::string_view kAssembly =
    "// add kernel wrapper\n"
    "  .section .text.veltra_add_f16\n"
    "  .globl veltra_add_f16\n"
    "  .type veltra_add_f16, @function\n"
    "veltra_add_f16:\n"
    "  call $m10, __runCodelet_AddF16\n"
    "  br $m10\n";

// HEAD_DIMENSION is defined nowhere in the source, so this file compiles only with a
// -DHEAD_DIMENSION argument. veltra_declared_only is declared but never defined, so the expected
// list of defined symbols leaves it out.
constexpr std::string_view kCpp =
    "#include <poplar/Vertex.hpp>\n"
    "class AttentionPack : public poplar::Vertex {\n"
    " public:\n"
    "  bool compute() { return HEAD_DIMENSION > 0; }\n"
    "};\n"
    "extern \"C\" void veltra_pack_helper(int* out) {\n"
    "  *out = HEAD_DIMENSION;\n"
    "}\n"
    "extern \"C\" int veltra_declared_only(int);\n";

// Each test gets its own scratch folder, a kernel cache inside it, and a Toolchain for the SDK
// named by MARWEN_STAND_IN_SDK.
class ToolchainTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so scratch_ exists before this initializer uses it.
  // IPU_KERNEL_CACHE points at scratch/cache for the fixture's lifetime, and toolchain_ is built
  // after the variable is set.
  ToolchainTest() : cache_variable_("IPU_KERNEL_CACHE", (scratch_ / "cache").string()) {
    testing::write_text(scratch_ / "add_f16.S", std::string(kAssembly));
    testing::write_text(scratch_ / "pack.cpp", std::string(kCpp));
  }

  // All compiles share scratch/work as their working folder. The name shows up in the log events.
  KernelArtifact compile(const std::filesystem::path& source, const Arguments& arguments,
                         std::string_view name = "kernel") const {
    return toolchain_.compile(source, scratch_ / "work", name, arguments);
  }

  // Returns the ElfError that compile threw, or records a test failure and returns an empty Tool
  // error if compile returned normally.
  ElfError failure(const Toolchain& toolchain, const std::filesystem::path& source) const {
    try {
      toolchain.compile(source, scratch_ / "work", "failing", Arguments{});
    } catch (const ElfError& error) {
      return error;
    }
    ADD_FAILURE() << "compile succeeded";
    return ElfError::tool("");
  }

  test_support::TempFolder scratch_{"ipu-elf-test"};
  testing::ScopedVariable cache_variable_;
  Toolchain toolchain_ = Toolchain::from_sdk(MARWEN_STAND_IN_SDK);
};

TEST_F(ToolchainTest, CompilesAssemblyWithARenamedSymbol) {
  // Captures log events during the compile so their fields can be checked below.
  log::ScopedCapture capture;
  const KernelArtifact artifact =
      compile(scratch_ / "add_f16.S", {"-Dveltra_add_f16=veltra_add_f16_q24"}, "add-f16");
  const ObjectSummary summary = artifact.inspect();
  EXPECT_THAT(summary.defined, ElementsAre("veltra_add_f16_q24"));
  EXPECT_THAT(summary.sections, ::testing::Contains(".text.veltra_add_f16_q24"));

  const auto compiling = capture.find("compiling kernel");
  ASSERT_EQ(compiling.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*compiling[0].field("name")), "add-f16");
  EXPECT_EQ(std::get<std::string>(*compiling[0].field("target")), "ipu21");
  EXPECT_EQ(std::get<std::string>(*compiling[0].field("source")), (scratch_ / "add_f16.S").string());
  const auto created = capture.find("kernel artifact created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*created[0].field("object")), artifact.object.string());
  EXPECT_EQ(std::get<std::string>(*created[0].field("metadata")), artifact.metadata.string());
  // The working folder is created but left empty, which means the build output went into the cache
  // entry instead.
  EXPECT_TRUE(std::filesystem::is_directory(scratch_ / "work"));
  EXPECT_TRUE(std::filesystem::is_empty(scratch_ / "work"));
  EXPECT_NE(testing::read_text(artifact.metadata).find("veltra_add_f16_q24"), std::string::npos);
}

TEST_F(ToolchainTest, CompilesTileCppWithRenamedCodeletClass) {
  const KernelArtifact artifact = compile(
      scratch_ / "pack.cpp", {"-O1", "-DHEAD_DIMENSION=72", "-DAttentionPack=AttentionPackQ24_48K64_128"});
  EXPECT_THAT(artifact.inspect().defined,
              ElementsAre("__runCodelet_AttentionPackQ24_48K64_128", "veltra_pack_helper"));
}

// An implicit -O2 is added unless some argument starts with "-O". Lowercase "-o" does not count,
// so the fourth case still gets -O2.
TEST_F(ToolchainTest, CommandLineAddsO2UnlessAnArgumentBeginsWithO) {
  struct Case {
    Arguments arguments;
    bool implicit_o2;
  };
  const Case cases[] = {
      {{"-DA=1"}, true}, {{"-O1"}, false}, {{"-DA=1", "-O"}, false}, {{"-o", "-DA=1"}, true}};
  for (const Case& c : cases) {
    // "-o" given by the codelet is passed on; the stand-in compiler takes the last "-o" as its output.
    const KernelArtifact artifact = compile(scratch_ / "add_f16.S", c.arguments);
    // The expected order is the target, the optional -O2, the caller's arguments, the source, then
    // -o and the output path. The test expects gp to contain one "argument" line for each of
    // these.
    Arguments expected = {"--target", "ipu21"};
    if (c.implicit_o2) expected.push_back("-O2");
    expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
    expected.insert(expected.end(), {(scratch_ / "add_f16.S").string(), "-o"});
    std::string recorded;
    for (const std::string& argument : expected) recorded += "argument " + argument + "\n";
    // The output goes to a private build folder beside the entry, then is renamed into it.
    recorded += "argument " + (artifact.gp.parent_path().parent_path() / ".").string() +
                artifact.gp.parent_path().filename().string() + ".tmp-";
    EXPECT_NE(testing::read_text(artifact.gp).find(recorded), std::string::npos)
        << testing::read_text(artifact.gp);
  }
}

// The cache key depends on the source's bytes, not its path. A copy under another name reuses the
// first entry and logs one debug event naming the second call's name and path.
TEST_F(ToolchainTest, IdenticalBytesAtAnotherPathAreACacheHit) {
  const KernelArtifact first = compile(scratch_ / "add_f16.S", {}, "first");
  std::filesystem::create_directory(scratch_ / "copy");
  std::filesystem::copy_file(scratch_ / "add_f16.S", scratch_ / "copy" / "other_name.S");

  log::ScopedCapture capture;
  const KernelArtifact second = compile(scratch_ / "copy" / "other_name.S", {}, "second");
  EXPECT_EQ(second.gp, first.gp);
  EXPECT_TRUE(capture.find("compiling kernel").empty());
  const auto hits = capture.find("using cached kernel artifact");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].level, log::Level::Debug);
  EXPECT_EQ(std::get<std::string>(*hits[0].field("name")), "second");
  EXPECT_EQ(std::get<std::string>(*hits[0].field("source")), (scratch_ / "copy" / "other_name.S").string());
}

TEST_F(ToolchainTest, IncompleteOrUninspectableEntryIsRebuiltWithoutAMessage) {
  // Each damage leaves an incomplete entry: a ten-byte object, no metadata file or no gp file.
  const auto truncate = [](const KernelArtifact& a) { std::filesystem::resize_file(a.object, 10); };
  const auto drop_metadata = [](const KernelArtifact& a) { std::filesystem::remove(a.metadata); };
  const auto drop_gp = [](const KernelArtifact& a) { std::filesystem::remove(a.gp); };
  const auto folder_for_object = [](const KernelArtifact& a) {
    std::filesystem::remove(a.object);
    std::filesystem::create_directory(a.object);
  };
  // folder_for_object is left out of this list because it makes the rebuild fail. It is tested
  // separately below.
  const std::function<void(const KernelArtifact&)> damages[] = {truncate, drop_metadata, drop_gp};
  for (const auto& damage : damages) {
    const KernelArtifact artifact = compile(scratch_ / "add_f16.S", {});
    damage(artifact);
    log::ScopedCapture capture;
    compile(scratch_ / "add_f16.S", {});
    EXPECT_EQ(capture.find("compiling kernel").size(), 1u);
    EXPECT_TRUE(capture.find("using cached kernel artifact").empty());
    // Exactly two events are expected, the compile start and the created entry, with no warning
    // about the damage.
    EXPECT_EQ(capture.events().size(), 2u) << "only the compile events";
    // The rebuilt entry is at the same paths, so the old artifact can be inspected again.
    EXPECT_NO_THROW(artifact.inspect());
  }
  // A kernel.o that is not a regular file is no hit; rebuilding it fails with Io.
  const KernelArtifact artifact = compile(scratch_ / "add_f16.S", {});
  folder_for_object(artifact);
  EXPECT_EQ(failure(toolchain_, scratch_ / "add_f16.S").kind(), ElfError::Kind::Io);
}

TEST_F(ToolchainTest, TouchingAToolChangesTheKey) {
  // Uses a writable copy of the SDK, so changing tool times does not affect the shared SDK.
  const Toolchain copy = Toolchain::from_sdk(testing::copy_stand_in_sdk(scratch_ / "sdk"));
  const KernelArtifact before = copy.compile(scratch_ / "add_f16.S", scratch_ / "work", "k", Arguments{});
  for (const std::filesystem::path& tool : {copy.popc(), copy.objdump()}) {
    // cached_artifact works out the entry paths for the current key without building anything.
    const auto previous = copy.cached_artifact(scratch_ / "add_f16.S", Arguments{}).gp;
    // Moving either tool's modification time forward by five seconds must give a new entry path,
    // so the key covers both tools.
    std::filesystem::last_write_time(tool, std::filesystem::last_write_time(tool) + std::chrono::seconds(5));
    EXPECT_NE(copy.cached_artifact(scratch_ / "add_f16.S", Arguments{}).gp, previous) << tool;
  }
  log::ScopedCapture capture;
  const KernelArtifact after = copy.compile(scratch_ / "add_f16.S", scratch_ / "work", "k", Arguments{});
  EXPECT_NE(after.gp, before.gp);
  EXPECT_EQ(capture.find("compiling kernel").size(), 1u);
}

// Four threads build the same entry at once. Each must get a usable artifact, and afterwards the
// cache holds only one item, so no build folder is left behind.
TEST_F(ToolchainTest, ConcurrentBuildsOfOneEntryAllSucceed) {
  std::vector<std::thread> builders;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    builders.emplace_back([&] {
      try {
        compile(scratch_ / "add_f16.S", {}).inspect();
      } catch (const ElfError& error) {
        ADD_FAILURE() << error.debug();
        ++failures;
      }
    });
  }
  for (std::thread& builder : builders) builder.join();
  EXPECT_EQ(failures.load(), 0);
  // Only the entry folder remains in the cache.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(scratch_ / "cache"), {}), 1);
}

TEST_F(ToolchainTest, FoldersAndFilesFollowTheUmask) {
  // With umask 027, folders get 0777 & ~027 = 0750 and files get 0666 & ~027 = 0640. The old mask
  // is restored right after the compile.
  const mode_t old = ::umask(027);
  const KernelArtifact artifact = compile(scratch_ / "add_f16.S", {});
  ::umask(old);
  EXPECT_EQ(testing::mode_of(scratch_ / "work"), 0750u);
  EXPECT_EQ(testing::mode_of(scratch_ / "cache"), 0750u);
  EXPECT_EQ(testing::mode_of(artifact.gp.parent_path()), 0750u);
  EXPECT_EQ(testing::mode_of(artifact.object), 0640u);
  EXPECT_EQ(testing::mode_of(artifact.metadata), 0640u);
}

TEST_F(ToolchainTest, FailingToolsGiveTheirMessages) {
  testing::write_text(scratch_ / "broken.S", "#error not for this target\n");
  // The #error line makes popc fail with exit status 1.
  const ElfError popc = failure(toolchain_, scratch_ / "broken.S");
  EXPECT_EQ(popc.kind(), ElfError::Kind::Tool);
  EXPECT_STREQ(popc.what(), "tool failed: popc exited with exit status: 1");

  // Builds an SDK with the real popc and a scripted pop-objdump, so that only the objdump steps
  // fail.
  const auto scripted = [&](const std::string& name, const std::string& objdump) {
    const std::filesystem::path sdk = scratch_ / name;
    std::filesystem::create_directories(sdk / "bin");
    std::filesystem::copy_file(std::filesystem::path(MARWEN_STAND_IN_SDK) / "bin" / "popc",
                               sdk / "bin" / "popc");
    testing::write_script(sdk / "bin" / "pop-objdump", objdump);
    return Toolchain::from_sdk(sdk);
  };
  EXPECT_STREQ(failure(scripted("exit", "exit 4"), scratch_ / "add_f16.S").what(),
               "tool failed: pop-objdump extract exited with exit status: 4");
  EXPECT_STREQ(failure(scripted("signal", "kill -KILL $$"), scratch_ / "add_f16.S").what(),
               "tool failed: pop-objdump extract exited with signal: 9 (SIGKILL)");
  // The script succeeds when its first argument is "extract" and exits 6 otherwise. The failure is
  // therefore in the metadata step, which shows that extract runs first and passes.
  EXPECT_STREQ(failure(scripted("metadata", "[ \"$1\" = extract ] || exit 6"), scratch_ / "add_f16.S").what(),
               "tool failed: pop-objdump metadata exited with exit status: 6");

  // A tool that prints something other than a kernel object fails the final
  // inspection; nothing reaches the entry and the build folder is removed.
  const Toolchain text = scripted("text", "echo not an object");
  const ElfError inspection = failure(text, scratch_ / "add_f16.S");
  EXPECT_EQ(inspection.kind(), ElfError::Kind::Link);
  EXPECT_STREQ(inspection.what(), "link error: kernel object is not little-endian ELF32");
  // The entry's paths are computed without building, to check that the failed build left the entry
  // folder empty.
  const KernelArtifact entry = text.cached_artifact(scratch_ / "add_f16.S", Arguments{});
  EXPECT_FALSE(std::filesystem::exists(entry.object));
  EXPECT_TRUE(std::filesystem::is_empty(entry.object.parent_path()));
  for (const auto& item : std::filesystem::directory_iterator(scratch_ / "cache")) {
    EXPECT_EQ(item.path().filename().string().find(".tmp-"), std::string::npos) << item.path();
  }

  // A source file that does not exist fails with Io, not Tool.
  const ElfError missing = failure(toolchain_, scratch_ / "absent.S");
  EXPECT_EQ(missing.kind(), ElfError::Kind::Io);
}

}  // namespace
}  // namespace ipu_elf
