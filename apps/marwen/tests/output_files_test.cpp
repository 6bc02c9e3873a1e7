// Whole-file writes, the package and host input files, the memory profile
// and the cycle profile output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "ipu_common/log.hpp"
#include "ipu_package/package_error.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime_testing/runner_fixture.hpp"
#include "marwen/cycle_profile_output.hpp"
#include "marwen/output_files.hpp"
#include "run_test_support.hpp"
#include "test_support/error_text.hpp"
#include "test_support/temp_folder.hpp"

namespace marwen {
namespace {

// Each test gets its own scratch folder from TempFolder. folder is initialised from it, which
// works because members initialise in declaration order and scratch is declared first.
class OutputFilesTest : public ::testing::Test {
 protected:
  test_support::TempFolder scratch{"marwen-output"};
  std::filesystem::path folder = scratch.path();
};

TEST_F(OutputFilesTest, WholeFileIsCreatedThenTruncatedWithTheUsualMode) {
  const auto path = folder / "host-input.bin";
  // The file is written with 5000 bytes first and then 3. The second write must truncate;
  // otherwise the read would return the 3 new bytes followed by 4997 old sevens.
  const std::vector<std::uint8_t> long_bytes(5000, 7);
  write_file_whole(path, long_bytes);
  EXPECT_EQ(read_file_whole(path), long_bytes);
  write_file_whole(path, std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(read_file_whole(path), (std::vector<std::uint8_t>{1, 2, 3}));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // umask can only be read by setting it, so it is set to 0 and restored at once. The expected
  // mode is 0666 without the mask bits, for example 0644 under a mask of 022.
  const auto mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
}

TEST_F(OutputFilesTest, MissingFoldersAndFilesStopWithTheSystemReason) {
  const auto missing = folder / "no-such-folder" / "file.bin";
  // The create error adds the hint that the folder must exist; the read error below has no hint.
  EXPECT_EQ(test::stop_text([&] { write_file_whole(missing, {}); }),
            "cannot create " + missing.string() +
                ": No such file or directory (os error 2) (its folder must exist)");
  EXPECT_EQ(test::stop_text([&] { read_file_whole(missing); }),
            "cannot read " + missing.string() + ": No such file or directory (os error 2)");
}

// Each output and input file's error names its variable, the path and the reason.
TEST_F(OutputFilesTest, FileErrorsNameTheVariableAndThePath) {
  const auto missing = folder / "no-such-folder" / "file.bin";
  const std::string no_folder = ": No such file or directory (os error 2) (its folder must exist)";
  // runner_application(1) supplies a small application to package. Its contents play no part here,
  // because every case fails on its path.
  const auto app = ipu_runtime::testing::runner_application(1);
  OutputSettings package;
  package.package_output = missing;
  OutputSettings input;
  input.input_output = missing;
  ipu_package::memory_profile::MemoryProfile profile;
  const auto fifo = folder / "config.fifo";
  // A FIFO exists but is not a regular file, so reading it must stop on the file type.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Each case pairs a failing call with its whole expected message. write_output_files and
  // write_memory_profile choose the variable-name prefix themselves; write_file_whole and
  // read_file_whole take it as an optional last argument. /dev/full opens but fails every write
  // with ENOSPC, so it reaches the write error rather than the create error.
  const struct {
    std::function<void()> call;
    std::string text;
  } cases[] = {
      {[&] { write_output_files(package, app, {}); },
       "IPU_SIGLIP_PACKAGE_OUTPUT: cannot create " + missing.string() + no_folder},
      {[&] { write_output_files(input, app, {}); },
       "IPU_SIGLIP_INPUT_OUTPUT: cannot create " + missing.string() + no_folder},
      {[&] { write_memory_profile(test::env({{"IPU_MEMORY_PROFILE_OUTPUT", missing.string()}}), profile); },
       "IPU_MEMORY_PROFILE_OUTPUT: cannot create " + missing.string() + no_folder},
      {[&] { load_package(missing); },
       "IPU_SIGLIP_LOAD_PACKAGE: cannot read " + missing.string() + ": No such file or directory (os error 2)"},
      {[&] { write_file_whole("/dev/full", std::vector<std::uint8_t>{1}, "IPU_SIGLIP_LOGICAL_OUTPUT"); },
       "IPU_SIGLIP_LOGICAL_OUTPUT: cannot write /dev/full: No space left on device (os error 28)"},
      {[&] { read_file_whole(fifo, "IPU_CONFIG"); },
       "IPU_CONFIG: cannot read " + fifo.string() + ": not a regular file"},
  };
  // stop_text returns the message of the stop that the call raises.
  for (const auto& c : cases) EXPECT_EQ(test::stop_text(c.call), c.text);
}

TEST_F(OutputFilesTest, PackageAndHostInputFilesAreWrittenAndThePackageLoadsBack) {
  const auto app = ipu_runtime::testing::runner_application(1);
  OutputSettings settings;
  settings.package_output = folder / "siglip.marwen";
  settings.input_output = folder / "input.bin";
  const std::vector<std::uint8_t> input{9, 8, 7};
  write_output_files(settings, app, input);
  // The package round-trips: loading the written file gives back an application equal to the one
  // written.
  EXPECT_EQ(load_package(*settings.package_output), app);
  EXPECT_EQ(read_file_whole(*settings.input_output), input);

  // A folder that does not exist stops at the host input, after the package.
  std::filesystem::remove(*settings.package_output);
  // Only the input path is broken; the package path stays valid.
  settings.input_output = folder / "missing" / "input.bin";
  // The call must fail with an ipu_common::Error, whatever its text.
  EXPECT_NE(test_support::error_text<ipu_common::Error>([&] { write_output_files(settings, app, input); }),
            "no error");
  // The package file, removed just before, exists again. The package is therefore written before
  // the host input, and a failure at the input leaves the package in place.
  EXPECT_TRUE(std::filesystem::exists(*settings.package_output));
}

TEST_F(OutputFilesTest, LoadingAMissingOrDamagedPackageStops) {
  // A missing file is a RunError from reading. Sixty-four filler bytes read fine but fail package
  // decoding with PackageError.
  EXPECT_THROW(load_package(folder / "absent.marwen"), RunError);
  write_file_whole(folder / "bad.marwen", std::vector<std::uint8_t>(64, 0x5a));
  EXPECT_THROW(load_package(folder / "bad.marwen"), ipu_package::PackageError);
}

TEST_F(OutputFilesTest, MemoryProfileIsWrittenOnlyWhenNamed) {
  ipu_package::memory_profile::MemoryProfile profile;
  profile.tiles.resize(3);
  ipu_common::log::ScopedCapture capture;
  // With IPU_MEMORY_PROFILE_OUTPUT unset, no file is written and no log event appears.
  write_memory_profile(test::env(), profile);
  EXPECT_TRUE(capture.find("wrote SigLIP allocator memory profile").empty());

  const auto path = folder / "memory.capnp";
  write_memory_profile(test::env({{"IPU_MEMORY_PROFILE_OUTPUT", path.string()}}), profile);
  EXPECT_TRUE(std::filesystem::exists(path));
  const auto events = capture.find("wrote SigLIP allocator memory profile");
  ASSERT_EQ(events.size(), 1u);
  // The log event carries the path and the tile count, which is 3 from the resize above.
  EXPECT_EQ(std::get<std::string>(*events[0].field("path")), path.string());
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("tiles")), 3u);
}

// Builds a profile layout of two tiles, 0 and 1. Each has one step named graph, their offsets are
// 0 and 8, and only tile 0 is marked as a boundary. output_offset is where the profile region
// starts in the host result.
ipu_runtime::ProfileLayout two_tile_layout(std::uint64_t output_offset) {
  ipu_runtime::ProfileLayout layout;
  layout.output_offset = output_offset;
  ipu_package::ProfileStep step{.name = "graph"};
  layout.tiles = {{.steps = {step}, .offset = 0, .tile = 0, .boundary = true},
                  {.steps = {step}, .offset = 8, .tile = 1, .boundary = false}};
  return layout;
}

TEST_F(OutputFilesTest, CycleProfileIsWrittenAndCutOffTheOutput) {
  const auto path = folder / "cycles.capnp";
  // The output holds 40 bytes before the profile offset and 16 after it.
  const std::vector<std::uint8_t> output(40 + 16, 1);
  ipu_common::log::ScopedCapture capture;
  // The returned 40 is the length of output left once the profile region starting at offset 40 is
  // cut off.
  EXPECT_EQ(
      write_cycle_profile(test::env({{"IPU_PROFILE_OUTPUT", path.string()}}), two_tile_layout(40), output),
      40u);
  EXPECT_TRUE(std::filesystem::exists(path));
  const auto events = capture.find("wrote semantic SigLIP cycle profile");
  ASSERT_EQ(events.size(), 1u);
  // With IPU_CLOCK_HZ unset, the logged clock rate is 1.5 GHz.
  EXPECT_EQ(std::get<std::uint64_t>(*events[0].field("clock_hz")), 1'500'000'000u);

  // The clock variable accepts a leading plus, like the other integer readers.
  write_cycle_profile(test::env({{"IPU_PROFILE_OUTPUT", path.string()}, {"IPU_CLOCK_HZ", "+1000000000"}}),
                      two_tile_layout(40), output);
  EXPECT_EQ(
      std::get<std::uint64_t>(*capture.find("wrote semantic SigLIP cycle profile")[1].field("clock_hz")),
      1'000'000'000u);

  const auto missing = folder / "no-such-folder" / "cycles.capnp";
  EXPECT_EQ(test::stop_text([&] {
              write_cycle_profile(test::env({{"IPU_PROFILE_OUTPUT", missing.string()}}), two_tile_layout(40),
                                  output);
            }),
            "IPU_PROFILE_OUTPUT: cannot create " + missing.string() +
                ": No such file or directory (os error 2) (its folder must exist)");
}

TEST_F(OutputFilesTest, MalformedClockRatesStop) {
  const std::vector<std::uint8_t> output(56, 1);
  // The rejected inputs are a sign, exponent notation, empty text, 2^64 (one past the u64 range),
  // a leading blank and hex.
  for (const std::string text : {"-1", "1e9", "", "18446744073709551616", " 1", "0x10"}) {
    const auto env = test::env({{"IPU_PROFILE_OUTPUT", (folder / "c").string()}, {"IPU_CLOCK_HZ", text}});
    EXPECT_EQ(test::stop_text([&] { write_cycle_profile(env, two_tile_layout(40), output); }),
              "IPU_CLOCK_HZ must be an integer")
        << text;
  }
  // Without a profile file the clock is not read and nothing is cut.
  EXPECT_EQ(write_cycle_profile(test::env({{"IPU_CLOCK_HZ", "-1"}}), two_tile_layout(40), output), 56u);
}

TEST_F(OutputFilesTest, ProfileOffsetPastTheOutputStopsWithoutAFile) {
  const auto path = folder / "cycles.capnp";
  const std::vector<std::uint8_t> output(30, 1);
  // A 30-byte output cannot hold a profile that starts at 40. The check comes before the file is
  // created, so no file is left behind.
  EXPECT_EQ(
      test_support::error_text<ipu_common::Error>([&] {
        write_cycle_profile(test::env({{"IPU_PROFILE_OUTPUT", path.string()}}), two_tile_layout(40), output);
      }),
      "profile output offset exceeds host result");
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace marwen
