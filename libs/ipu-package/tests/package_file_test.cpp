// The package file: round trips, how blobs are stored, the header, digest and
// enumerant checks of the reader, and whole-or-nothing writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ipu_common/log.hpp"
#include "ipu_package/application.hpp"
#include "package_file_support.hpp"
#include "test_support.hpp"
#include "test_support/temp_folder.hpp"

namespace ipu_package {
namespace {

using test_support::edit_package;
using test_support::error_of;
using test_support::file_bytes;
using test_support::MessageCopy;
using test_support::valid_application;

// The fixed seed gives the same bytes on every run. Each 32-bit draw is cut to its low byte, which
// gives noise that the test below expects to be stored plain.
std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::mt19937 random(7);
  std::vector<std::uint8_t> out(count);
  for (auto& byte : out) byte = static_cast<std::uint8_t>(random());
  return out;
}

// The message of the Invalid error that reading `bytes` throws.
std::string read_invalid(const std::vector<std::uint8_t>& bytes) {
  // error_of fails the test when decode throws nothing.
  PackageError error = error_of([&] { Application::decode(bytes); });
  EXPECT_EQ(error.kind(), PackageError::Kind::Invalid) << error.debug();
  return error.message();
}

TEST(PackageFile, RoundTripGivesAnEqualApplication) {
  ::test_support::TempFolder dir{"marwen-package"};
  // The extra entry point, invocation count, mark and zero blob all change stored fields, so an
  // equal read-back shows each of them survives.
  Application app = valid_application();
  app.entry_points.push_back(EntryPoint{"initialize", 7, 2});
  app.host_exchange.calls[0].invocations = 5;
  app.host_exchange.final_mark = 9;
  app.add_blob(std::vector<std::uint8_t>(4096, 0));
  app.write(dir / "app.pkg");

  Application read = Application::read(dir / "app.pkg");
  EXPECT_EQ(read, app);
  // The digest index is rebuilt: known contents map to their stored index.
  EXPECT_EQ(read.add_blob(std::vector<std::uint8_t>(4096, 0)), 2u);
  EXPECT_EQ(read.blobs().size(), 3u);

  auto bytes = file_bytes(dir / "app.pkg");
  // write stores exactly the bytes that encode produces, and the stored build digest equals
  // build_digest.
  EXPECT_EQ(bytes, app.encode());
  MessageCopy message(bytes);
  auto stored = message.root<schema::Application>().getBuildDigest();
  Digest digest = app.build_digest();
  EXPECT_TRUE(std::equal(stored.begin(), stored.end(), digest.begin(), digest.end()));
}

TEST(PackageFile, BlobsAreCompressedOnlyWhenStrictlyShorter) {
  Application app = valid_application();
  // 4096 zeros shrink under zstd. The empty blob cannot get shorter, and the noise is not expected
  // to.
  std::uint64_t zeros = app.add_blob(std::vector<std::uint8_t>(4096, 0));
  std::uint64_t empty = app.add_blob({});
  std::uint64_t noise = app.add_blob(random_bytes(512));
  auto bytes = app.encode();
  MessageCopy message(bytes);
  auto blobs = message.root<schema::Application>().getBlobs();

  EXPECT_EQ(blobs[zeros].getCompression(), schema::Compression::ZSTD);
  EXPECT_EQ(blobs[zeros].getRawSize(), 4096u);
  EXPECT_LT(blobs[zeros].getPayload().size(), 4096u);
  for (std::uint64_t plain : {empty, noise}) {
    EXPECT_EQ(blobs[plain].getCompression(), schema::Compression::PLAIN);
    const auto& contents = app.blobs()[plain].bytes;
    auto payload = blobs[plain].getPayload();
    EXPECT_EQ(blobs[plain].getRawSize(), contents.size());
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), contents.begin(), contents.end()));
  }
  EXPECT_EQ(Application::decode(bytes), app);
}

TEST(PackageFile, UnknownCompressionIsASchemaEnumError) {
  auto bytes = edit_package(valid_application().encode(), [](schema::Application::Builder root) {
    // Blob 1's compression is set to 2, a value the schema does not define.
    root.getBlobs()[1].setCompression(static_cast<schema::Compression>(2));
  });
  PackageError error = error_of([&] { Application::decode(bytes); });
  EXPECT_EQ(error.kind(), PackageError::Kind::SchemaEnum);
  EXPECT_STREQ(
      error.what(),
      "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema.");
  EXPECT_EQ(error.debug(), "SchemaEnum(NotInSchema(2))");
}

TEST(PackageFile, HeaderMustMatchTheIpu21Package) {
  auto valid = valid_application().encode();
  // Each edit changes one header field away from the value the reader accepts.
  std::vector<std::function<void(schema::Application::Builder)>> edits = {
      [](auto root) { root.setFormatVersion(1); },
      [](auto root) { root.setArchitecture("ipu2"); },
      [](auto root) { root.setMemoryBase(0x4c010); },
      [](auto root) { root.setMemorySize(0x9c004); },
      // The version is checked before the architecture text is read.
      [](auto root) {
        root.setFormatVersion(3);
        // An architecture that is not UTF-8 would give a Utf8 error, so getting the header error
        // shows the version is checked first.
        root.setArchitecture(capnp::Text::Reader("\xff"));
      },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read_invalid(edit_package(valid, edits[i])), "incompatible package header");
  }
  // A root too short to hold the version.
  capnp::MallocMessageBuilder short_root;
  // A struct with no data words and 11 pointers, so every data field, the version among them,
  // reads as its default.
  short_root.getRoot<capnp::AnyPointer>().initAsAnyStruct(0, 11);
  auto words = capnp::messageToFlatArray(short_root);
  auto bytes = words.asBytes();
  EXPECT_EQ(read_invalid({bytes.begin(), bytes.end()}), "incompatible package header");
}

TEST(PackageFile, TextsMustBeUtf8) {
  auto valid = valid_application().encode();
  // "ipu" is valid and the lone 0xc3 starts a sequence the input ends in, so valid_up_to is 3 with
  // no error length.
  auto bad_architecture =
      edit_package(valid, [](auto root) { root.setArchitecture(capnp::Text::Reader("ipu\xc3")); });
  PackageError error = error_of([&] { Application::decode(bad_architecture); });
  EXPECT_EQ(error.kind(), PackageError::Kind::Utf8);
  EXPECT_EQ(error.debug(), "Utf8(Utf8Error { valid_up_to: 3, error_len: None })");

  auto bad_name =
      edit_package(valid, [](auto root) { root.getInputs()[0].setName(capnp::Text::Reader("im\xffge")); });
  error = error_of([&] { Application::decode(bad_name); });
  EXPECT_EQ(error.kind(), PackageError::Kind::Utf8);
  EXPECT_STREQ(error.what(), "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 2");
}

TEST(PackageFile, BlobsMustMatchTheirDigestsAndBeUnique) {
  auto valid = valid_application().encode();
  // Blob 1 (8 bytes) is stored plain.
  EXPECT_EQ(read_invalid(edit_package(valid, [](auto root) { root.getBlobs()[1].getPayload()[3] ^= 0x01; })),
            "blob digest mismatch");
  // A 31-byte digest cannot match, which shows that the digest's length is checked along with its
  // bytes.
  EXPECT_EQ(read_invalid(edit_package(valid,
                                      [](auto root) {
                                        auto blob = root.getBlobs()[1];
                                        auto digest = blob.getDigest();
                                        blob.setDigest(capnp::Data::Reader(digest.begin(), 31));
                                      })),
            "blob digest mismatch");
  EXPECT_EQ(read_invalid(edit_package(valid,
                                      [](auto root) {
                                        auto blobs = root.getBlobs();
                                        // Copying blob 0 over blob 1 leaves two blobs with the
                                        // same digest. Each still matches its own payload, so only
                                        // the duplicate check can reject the file.
                                        blobs.setWithCaveats(1, blobs[0].asReader());
                                      })),
            "duplicate package blob digest");
}

TEST(PackageFile, StoredBuildDigestIsChecked) {
  auto valid = valid_application().encode();
  // Changing any stored value changes the build digest, so the digest stored earlier no longer
  // matches. An empty stored digest fails the same way.
  EXPECT_EQ(read_invalid(edit_package(valid, [](auto root) { root.getConfigWrites()[0].setValue(0xbeef); })),
            "build digest mismatch");
  EXPECT_EQ(read_invalid(edit_package(valid, [](auto root) { root.setBuildDigest(capnp::Data::Reader()); })),
            "build digest mismatch");
  // Validation runs before the digest check.
  EXPECT_EQ(read_invalid(edit_package(
                valid, [](auto root) { root.getTiles()[0].getSegments()[0].setAddress(0x4b000); })),
            "invalid segment on tile 5");
}

TEST(PackageFile, InvocationsAreStoredAgainstTheirDefaultOfOne) {
  Application app = valid_application();
  app.host_exchange.calls.push_back(app.host_exchange.calls[0]);
  app.host_exchange.calls[1].name = "initialize";
  app.host_exchange.calls[1].invocations = 5;
  auto bytes = app.encode();
  MessageCopy message(bytes);
  auto calls = message.root<schema::Application>().getHostExchange().getCalls();
  // Reads the 32-bit field at byte 8 of a call's data section, where invocations is stored.
  auto stored_word = [&](unsigned i) {
    auto data = capnp::toAny(calls[i]).getDataSection();
    std::uint32_t word = 0;
    std::memcpy(&word, data.begin() + 8, 4);
    return word;
  };
  // Cap'n Proto stores a field XORed with its default of 1, so 1 is stored as 0 and 5 as 4.
  EXPECT_EQ(stored_word(0), 0u);
  EXPECT_EQ(stored_word(1), 4u);

  // A host call struct with one data word (no invocations) reads 1.
  auto short_calls = edit_package(valid_application().encode(), [](schema::Application::Builder root) {
    auto exchange = capnp::toAny(root.getHostExchange());
    auto old_calls = root.getHostExchange().asReader().getCalls();
    capnp::MallocMessageBuilder scratch;
    scratch.setRoot(old_calls[0]);
    auto call = scratch.getRoot<schema::HostCall>().asReader();
    // Pointer 2 of the host exchange is replaced by a one-call list whose struct has 1 data word
    // and 5 pointers. The invocations field at byte 8 falls outside that struct and so reads its
    // default.
    auto list = exchange.getPointerSection()[2].initAsListOfAnyStruct(1, 5, 1);
    auto out = list[0];
    // Only the first data word fits, so only the fields stored in it are copied, along with all
    // five pointers.
    std::memcpy(out.getDataSection().begin(), capnp::toAny(call).getDataSection().begin(), 8);
    for (unsigned p = 0; p < 5; ++p)
      out.getPointerSection()[p].set(capnp::toAny(call).getPointerSection()[p]);
  });
  Application read = Application::decode(short_calls);
  ASSERT_EQ(read.host_exchange.calls.size(), 1u);
  EXPECT_EQ(read.host_exchange.calls[0], valid_application().host_exchange.calls[0]);
  EXPECT_EQ(read.host_exchange.calls[0].invocations, 1u);
}

TEST(PackageFile, InvalidApplicationIsNotWrittenAndLeavesTheFileAsItWas) {
  ::test_support::TempFolder dir{"marwen-package"};
  Application app = valid_application();
  // An address of 6 is not aligned, so validation rejects the application before any file is made.
  app.config_writes.push_back(ConfigWrite{6, 1});
  EXPECT_EQ(error_of([&] { app.write(dir / "new.pkg"); }).message(),
            "unaligned or duplicate device configuration write");
  EXPECT_FALSE(std::filesystem::exists(dir / "new.pkg"));

  valid_application().write(dir / "old.pkg");
  auto before = file_bytes(dir / "old.pkg");
  EXPECT_EQ(error_of([&] { app.write(dir / "old.pkg"); }).kind(), PackageError::Kind::Invalid);
  // A rejected write to an existing path leaves its old bytes unchanged.
  EXPECT_EQ(file_bytes(dir / "old.pkg"), before);
  // A write that fails after the temporary file exists removes it again:
  // renaming over a folder fails.
  std::filesystem::create_directory(dir / "folder.pkg");
  // The folder is given a child so that renaming a file over it fails.
  std::filesystem::create_directory(dir / "folder.pkg" / "inside");
  EXPECT_EQ(error_of([&] { valid_application().write(dir / "folder.pkg"); }).kind(), PackageError::Kind::Io);
  std::size_t entries = std::distance(std::filesystem::directory_iterator(dir.path()), {});
  // Only old.pkg and folder.pkg may remain; new.pkg was never made and the temporary file must be
  // gone.
  EXPECT_EQ(entries, 2u) << "a temporary file was left behind";
}

// An application of `tiles` tiles, tile i loading 16 bytes of blob i mod
// blobs.size() at offset 0.
Application tiles_over_blobs(std::size_t tiles, std::vector<std::vector<std::uint8_t>> blobs) {
  Application app;
  std::vector<std::uint64_t> indices;
  // add_blob returns an existing index for repeated contents, so equal blobs share one index.
  for (auto& blob : blobs) indices.push_back(app.add_blob(std::move(blob)));
  for (std::size_t i = 0; i < tiles; ++i) {
    app.tiles.push_back(TileImage{
        .segments = {Segment{.blob_index = indices[i % indices.size()],
                             .address = 0x4c000,
                             .memory_size = 16,
                             .file_size = 16}},
        .physical_tile = static_cast<std::uint32_t>(i),
        .first_loader_word = 0x4c000});
  }
  return app;
}

// Blobs that compress far below their size read back as long as the
// application's tiles can hold them; whatever the writer writes reads back.
TEST(PackageFile, HighlyCompressibleBlobsReadBack) {
  ::test_support::TempFolder dir{"marwen-package"};
  // 80 MiB is 83,886,080 bytes. 135 tiles of 638,976 bytes each hold 86,261,760 bytes, so the
  // writer accepts it.
  const Application zeros = tiles_over_blobs(135, {std::vector<std::uint8_t>(80u << 20, 0)});
  zeros.write(dir / "zeros.pkg");
  // The zeros must compress the file to below 64 KiB.
  EXPECT_LT(std::filesystem::file_size(dir / "zeros.pkg"), 64u << 10);
  EXPECT_EQ(Application::read(dir / "zeros.pkg"), zeros);

  std::vector<std::vector<std::uint8_t>> sparse;
  for (std::uint32_t i = 0; i < 200; ++i) {
    std::vector<std::uint8_t> blob(600u << 10, 0);
    // Offsets reach at most 199 * 97 + 3 * 4099 = 31,600, inside each 614,400-byte blob. The
    // nonzero values i + k + 1 make all 200 blobs distinct.
    for (int k = 0; k < 4; ++k) blob[i * 97 + k * 4099] = static_cast<std::uint8_t>(i + k + 1);
    sparse.push_back(std::move(blob));
  }
  const Application tiles = tiles_over_blobs(200, std::move(sparse));
  tiles.write(dir / "tiles.pkg");
  EXPECT_EQ(Application::read(dir / "tiles.pkg"), tiles);

  // An application whose blobs exceed what its tiles hold is not written.
  const Application too_big = tiles_over_blobs(1, {std::vector<std::uint8_t>(0x9c001, 0)});
  EXPECT_EQ(error_of([&] { too_big.write(dir / "big.pkg"); }).message(),
            "application blobs hold 638977 bytes, more than its 1 tiles can hold (638976 bytes)");
  EXPECT_FALSE(std::filesystem::exists(dir / "big.pkg"));
}

// One name in both the inputs and the outputs is refused by the writer as by
// the reader, so no written package fails to read back on it.
TEST(PackageFile, ABindingInInputsAndOutputsIsNeitherWrittenNorRead) {
  ::test_support::TempFolder dir{"marwen-package"};
  Application app = valid_application();
  // Giving the first output the first input's name creates a name that is bound as both.
  app.outputs[0].name = app.inputs[0].name;
  EXPECT_EQ(error_of([&] { app.write(dir / "both.pkg"); }).message(), "empty or duplicate binding image");
  EXPECT_FALSE(std::filesystem::exists(dir / "both.pkg"));
}

TEST(PackageFile, FileSystemAndMessageFailures) {
  ::test_support::TempFolder dir{"marwen-package"};
  // A missing file gives an Io error whose code is no_such_file_or_directory and whose display
  // names the path.
  PackageError missing = error_of([&] { Application::read(dir / "missing.pkg"); });
  EXPECT_EQ(missing.kind(), PackageError::Kind::Io);
  EXPECT_EQ(missing.io_code(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.display(), "I/O error: cannot read " + (dir / "missing.pkg").string() +
                                   ": No such file or directory (os error 2)");
  // The parent folder does not exist, so the error names create as the failing action.
  PackageError no_folder = error_of([&] { valid_application().write(dir / "no-folder" / "x.pkg"); });
  EXPECT_EQ(no_folder.kind(), PackageError::Kind::Io);
  EXPECT_EQ(no_folder.debug(), "Io(File { action: \"create\", path: \"" + (dir / "no-folder" / "x.pkg").string() +
                                   "\", reason: \"No such file or directory (os error 2)\" })");
  // A full disk names the file too.
  EXPECT_EQ(error_of([&] { valid_application().write("/dev/full"); }).display(),
            "I/O error: cannot write /dev/full: No space left on device (os error 28)");

  auto bytes = valid_application().encode();
  for (std::size_t keep :
       {std::size_t{0}, std::size_t{4}, std::size_t{16}, bytes.size() / 2, bytes.size() - 8}) {
    SCOPED_TRACE(keep);
    std::vector<std::uint8_t> truncated(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(keep));
    PackageError error = error_of([&] { Application::decode(truncated); });
    // An empty input reads as an empty message, whose root has no header.
    EXPECT_TRUE(error.kind() == PackageError::Kind::Capnp ||
                (keep == 0 && error.message() == "incompatible package header"))
        << error.debug();
  }
}

TEST(PackageFile, WritingAndReadingLogEvents) {
  ipu_common::log::ScopedCapture capture;
  Application app = valid_application();
  // encode is called once here and once more inside write, so each encode-level event is expected
  // twice.
  auto bytes = app.encode();
  ::test_support::TempFolder dir{"marwen-package"};
  app.write(dir / "app.pkg");
  Application::decode(bytes);

  auto writing = capture.find("writing application package");
  // Two "writing" events and four blob events (2 blobs times 2 encodings) come from those two
  // encodes.
  ASSERT_EQ(writing.size(), 2u);
  EXPECT_EQ(std::get<std::uint64_t>(*writing[0].field("tiles")), 2u);
  EXPECT_EQ(std::get<std::uint64_t>(*writing[0].field("blobs")), 2u);
  auto encoded = capture.find("encoded package blob");
  ASSERT_EQ(encoded.size(), 4u);
  EXPECT_EQ(encoded[1].level, ipu_common::log::Level::Debug);
  EXPECT_EQ(std::get<std::uint64_t>(*encoded[1].field("blob")), 1u);
  // Event 1 is blob 1 of the first encode, the fixture's 8-byte blob.
  EXPECT_EQ(std::get<std::uint64_t>(*encoded[1].field("raw_bytes")), 8u);
  auto written = capture.find("application package written");
  // Only write logs "written", and it carries the hex form of the build digest.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(std::get<std::string>(*written[0].field("digest")), hex_digest(app.build_digest()));
  EXPECT_EQ(capture.find("reading application package").size(), 1u);
  auto read = capture.find("application package read");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].target, "ipu_package");
  // The compiler field carries the fixture's compiler text read back from the package.
  EXPECT_EQ(std::get<std::string>(*read[0].field("compiler")), "0.1.0");
}

}  // namespace
}  // namespace ipu_package
