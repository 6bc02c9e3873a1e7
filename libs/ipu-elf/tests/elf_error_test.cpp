/*
 * Checks ElfError through a case table of its four kinds: for each one the kind, the display text,
 * the debug text and whether it exposes a source. It then checks that an io error keeps its
 * std::error_code and exposes a std::system_error as its source, and that fail_link throws a
 * formatted Link error.
 */
#include "ipu_elf/elf_error.hpp"

#include <gtest/gtest.h>

#include <system_error>

namespace ipu_elf {
namespace {

TEST(ElfError, DisplayDebugAndSourceForEveryKind) {
  struct Case {
    ElfError error;
    ElfError::Kind kind;
    std::string display;
    std::string debug;
    bool has_source;
  };
  // Io and Object carry a source while Tool and Link do not; the Link debug text escapes the
  // quotes inside its message.
  const Case cases[] = {
      {ElfError::io(std::make_error_code(std::errc::permission_denied), "/cache/kernel.o"),
       ElfError::Kind::Io, "I/O error: Permission denied", "Io(\"/cache/kernel.o: Permission denied\")",
       true},
      {ElfError::object("invalid section header"), ElfError::Kind::Object,
       "object error: invalid section header", "Object(\"invalid section header\")", true},
      {ElfError::tool("popc exited with exit status: 1"), ElfError::Kind::Tool,
       "tool failed: popc exited with exit status: 1", "Tool(\"popc exited with exit status: 1\")", false},
      {ElfError::link("duplicate symbol \"x\""), ElfError::Kind::Link, "link error: duplicate symbol \"x\"",
       "Link(\"duplicate symbol \\\"x\\\"\")", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.source() != nullptr, c.has_source);
  }
  // Built without a path, so only the error code is checked here.
  const auto io = ElfError::io(std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(io.io_code(), std::errc::permission_denied);
  EXPECT_NE(dynamic_cast<const std::system_error*>(io.source()), nullptr);
}

TEST(ElfError, FormattingHelpersThrowTheirKind) {
  try {
    fail_link("missing entry symbol {}", "veltra_static_start");
  } catch (const ipu_common::Error& e) {
    EXPECT_EQ(e.kind_name(), "Link");
    EXPECT_EQ(e.display(), "link error: missing entry symbol veltra_static_start");
  }
}

}  // namespace
}  // namespace ipu_elf
