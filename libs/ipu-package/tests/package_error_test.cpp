/*
 * Pins the text forms of PackageError: for each kind, its display string, debug string and kind
 * name, and whether it keeps a source. It then checks that each wrapping kind's source is the
 * wrapped error object itself, reachable by dynamic_cast and shared by copies. Last, it checks
 * that fail_invalid throws something catchable as ipu_common::Error.
 */
#include "ipu_package/package_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace ipu_package {
namespace {

TEST(PackageError, DisplayAndDebugForms) {
  struct Case {
    PackageError error;
    PackageError::Kind kind;
    std::string display;
    std::string debug;
  };
  // Utf8Error takes the count of valid leading bytes and the length of the bad sequence. No length
  // marks a sequence cut off by the end of the input, and this changes the display wording.
  const Case cases[] = {
      {PackageError::capnp("Message ended too soon."), PackageError::Kind::Capnp,
       "Cap'n Proto error: Message ended too soon.", "Capnp(\"Message ended too soon.\")"},
      {PackageError::io(std::error_code(ENOENT, std::generic_category())), PackageError::Kind::Io,
       "I/O error: No such file or directory (os error 2)",
       "Io(Os { code: 2, message: \"No such file or directory\" })"},
      {PackageError::io(std::string("zstd compression failed: Destination buffer is too small")),
       PackageError::Kind::Io, "I/O error: zstd compression failed: Destination buffer is too small",
       "Io(\"zstd compression failed: Destination buffer is too small\")"},
      {PackageError::utf8(Utf8Error(3, 1)), PackageError::Kind::Utf8,
       "invalid UTF-8 text: invalid utf-8 sequence of 1 bytes from index 3",
       "Utf8(Utf8Error { valid_up_to: 3, error_len: Some(1) })"},
      {PackageError::utf8(Utf8Error(5, std::nullopt)), PackageError::Kind::Utf8,
       "invalid UTF-8 text: incomplete utf-8 byte sequence from index 5",
       "Utf8(Utf8Error { valid_up_to: 5, error_len: None })"},
      {PackageError::schema_enum(2), PackageError::Kind::SchemaEnum,
       "unknown schema enum value: Enum value or union discriminant 2 was not present in the schema.",
       "SchemaEnum(NotInSchema(2))"},
      {PackageError::invalid("blob digest mismatch"), PackageError::Kind::Invalid,
       "invalid package: blob digest mismatch", "Invalid(\"blob digest mismatch\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    // The member kind_name must agree with the free function for the same kind.
    EXPECT_EQ(c.error.kind_name(), kind_name(c.kind));
    // Every kind but Invalid carries the error it wraps as its source.
    EXPECT_EQ(c.error.source() == nullptr, c.kind == PackageError::Kind::Invalid) << c.debug;
  }
}

TEST(PackageError, SourcesAreTheWrappedErrors) {
  auto io = PackageError::io(std::error_code(EACCES, std::generic_category()));
  EXPECT_EQ(io.io_code().value(), EACCES);
  // An Io error built from an error_code exposes that code both through io_code and as a
  // std::system_error source.
  ASSERT_NE(dynamic_cast<const std::system_error*>(io.source()), nullptr);
  EXPECT_EQ(dynamic_cast<const std::system_error*>(io.source())->code().value(), EACCES);

  auto schema = PackageError::schema_enum(7);
  const auto* not_in_schema = dynamic_cast<const NotInSchema*>(schema.source());
  ASSERT_NE(not_in_schema, nullptr);
  EXPECT_EQ(not_in_schema->value(), 7);
  EXPECT_STREQ(not_in_schema->what(), "Enum value or union discriminant 7 was not present in the schema.");

  auto utf8 = PackageError::utf8(Utf8Error(4, 2));
  const auto* utf8_error = dynamic_cast<const Utf8Error*>(utf8.source());
  ASSERT_NE(utf8_error, nullptr);
  EXPECT_EQ(utf8_error->valid_up_to(), 4u);
  EXPECT_EQ(utf8_error->error_len(), std::optional<std::uint8_t>(2));

  // A copy of the error still reaches its source.
  PackageError copy = schema;
  // Equal pointers show that the copy shares the wrapped object rather than holding one of its
  // own.
  EXPECT_EQ(copy.source(), schema.source());
}

TEST(PackageError, IsCaughtAsCommonError) {
  try {
    // fail_invalid puts its argument in place of {}, as the expected display shows.
    fail_invalid("unknown tile {}", 12);
  } catch (const ipu_common::Error& e) {
    EXPECT_EQ(e.kind_name(), "Invalid");
    EXPECT_EQ(e.display(), "invalid package: unknown tile 12");
  }
}

}  // namespace
}  // namespace ipu_package
