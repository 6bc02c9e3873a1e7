/*
 * Exercises write_output_file and read_regular_file inside a fresh temporary folder per test, made
 * by mkdtemp in SetUp and removed in TearDown. Regular files are replaced whole and keep their
 * mode, symbolic links are followed, and fifos and devices are written in place. A failing writer
 * leaves the old contents, and errors name the path. entries() counts what is left in the folder,
 * so a stray temporary file fails the check.
 */
#include "ipu_common/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

namespace ipu_common {
namespace {

namespace fs = std::filesystem;

class FileIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX suffix in place, so the name must be a writable array.
    char name[] = "/tmp/marwen-file-io-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    folder_ = name;
  }
  void TearDown() override { fs::remove_all(folder_); }

  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static void write_text(const fs::path& path, std::string_view text) {
    write_output_file(path, [&](OutputSink& sink) { sink.write(text.data(), text.size()); });
  }
  static unsigned mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file type.
    return status.st_mode & 07777;
  }
  // Entries of the folder: no temporary file may stay behind.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()));
  }

  fs::path folder_;
};

TEST_F(FileIoTest, NewAndExistingRegularFilesAreReplacedWholeKeepingTheirMode) {
  const fs::path path = folder_ / "out.bin";
  // Fixing umask at 022 makes a newly created file 0644 (0666 & ~022); the old mask is restored
  // afterwards.
  const mode_t mask = ::umask(022);
  write_text(path, "first");
  EXPECT_EQ(contents(path), "first");
  EXPECT_EQ(mode_of(path), 0644u);
  ::umask(mask);

  // After chmod to 0600, the rewrite must carry the existing file's mode over rather than apply
  // the umask again.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  write_text(path, "second, longer");
  EXPECT_EQ(contents(path), "second, longer");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileIoTest, SymbolicLinkIsFollowedAndStaysALink) {
  const fs::path target = folder_ / "real.bin";
  const fs::path link = folder_ / "link.bin";
  write_text(target, "old");
  fs::create_symlink("real.bin", link);
  write_text(link, "new");
  // Writing through the link replaces the target's contents, and the link itself stays a symlink.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(contents(target), "new");

  // A dangling link creates the file it names.
  fs::create_symlink("absent.bin", folder_ / "dangling");
  write_text(folder_ / "dangling", "made");
  EXPECT_EQ(contents(folder_ / "absent.bin"), "made");
  // Four entries: real.bin, link.bin, dangling and the newly made absent.bin.
  EXPECT_EQ(entries(), 4u);
}

TEST_F(FileIoTest, FifoIsWrittenInPlace) {
  const fs::path fifo = folder_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string received;
  // The reader thread opens the fifo for reading; without it the writer's open would block.
  std::thread reader([&] { received = contents(fifo); });
  write_text(fifo, "through the pipe");
  reader.join();
  EXPECT_EQ(received, "through the pipe");
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(entries(), 1u);
}

TEST(FileIo, DeviceIsWrittenInPlace) {
  // The byte-vector overload; /dev/null must stay a character device, not be replaced.
  write_output_file("/dev/null", std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

TEST_F(FileIoTest, FailureLeavesTheOldFileAndNoTemporary) {
  const fs::path path = folder_ / "keep.bin";
  write_text(path, "old contents");
  EXPECT_THROW(write_output_file(path,
                                 [](OutputSink& sink) {
                                   sink.write("partial", 7);
                                   throw std::runtime_error("writer failed");
                                 }),
               std::runtime_error);
  EXPECT_EQ(contents(path), "old contents");
  EXPECT_EQ(entries(), 1u);
}

TEST_F(FileIoTest, ErrorsNameThePath) {
  const fs::path missing = folder_ / "no-such-folder" / "out.bin";
  try {
    write_text(missing, "x");
    FAIL();
  } catch (const FileError& e) {
    // The display format is "cannot create <path>: <system message> (os error N)", and the code
    // carries the raw errno.
    EXPECT_EQ(e.display(), "cannot create " + missing.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  try {
    read_regular_file(missing);
    FAIL();
  } catch (const FileError& e) {
    EXPECT_EQ(e.display(), "cannot read " + missing.string() + ": No such file or directory (os error 2)");
  }
}

// No writer ever opens this fifo, so a read that opened it would block; the refusal must come from
// checking the file type first.
TEST_F(FileIoTest, ReaderRefusesNonRegularFilesWithoutWaiting) {
  const fs::path fifo = folder_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  try {
    read_regular_file(fifo);
    FAIL();
  } catch (const FileError& e) {
    EXPECT_EQ(e.display(), "cannot read " + fifo.string() + ": not a regular file");
  }
  write_text(folder_ / "plain", "abc");
  EXPECT_EQ(read_regular_file(folder_ / "plain"), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

}  // namespace
}  // namespace ipu_common
