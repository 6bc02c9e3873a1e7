// The stand-in compiler's symbol rules and its two programs, in process and
// as the built executables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ipu_elf/object_summary.hpp"
#include "stand_in_sdk/entry_marker.hpp"
#include "stand_in_sdk/exports.hpp"
#include "stand_in_sdk/graph_program.hpp"
#include "stand_in_sdk/tools.hpp"
#include "test_support/temp_folder.hpp"

namespace stand_in_sdk {
namespace {

using ::testing::ElementsAre;
using Arguments = std::vector<std::string>;

// Both ".globl" and ".global" count, and a comma list exports every name in it. A name that is
// declared twice appears once, in the order it was first seen. Labels and calls export nothing,
// and ".globlx" is not taken as the directive.
TEST(Exports, AssemblyGlobals) {
  EXPECT_THAT(exported_symbols({"  .globl a", ".global b, c", "a:", "  .globl a", "  call d", ".globlx e"},
                               Language::TileAssembly),
              ElementsAre("a", "b", "c"));
}

// Only classes whose bases name Vertex or MultiVertex export anything, and they do so as
// "__runCodelet_" plus the class name. An extern "C" function exports only when its line opens a
// body. Forward declarations, plain classes, templates on other bases, bodiless declarations, an
// extern "C" block and static functions add nothing.
TEST(Exports, CppVertexClassesAndExternCFunctions) {
  const std::vector<std::string> lines = {
      "class Forward;",
      "class Helper { };",
      "class Pack final : public poplar::Vertex {",
      "struct Merge : MultiVertex {",
      "template <typename T> class Plain : public Base {",
      "extern \"C\" void veltra_fill(int* out) {",
      "extern \"C\" int veltra_declared(int);",
      "extern \"C\" {",
      "static void hidden(int) {",
  };
  EXPECT_THAT(exported_symbols(lines, Language::TileCpp),
              ElementsAre("__runCodelet_Pack", "__runCodelet_Merge", "veltra_fill"));
}

// The language comes from the file name's own extension. A dot in a folder name is ignored, and
// ".c" is not a known extension, so the call returns false.
TEST(Exports, LanguageByExtension) {
  Language language{};
  EXPECT_TRUE(language_of("dir.v1/add.S", language));
  EXPECT_EQ(language, Language::TileAssembly);
  EXPECT_TRUE(language_of("pack.cpp", language));
  EXPECT_EQ(language, Language::TileCpp);
  EXPECT_FALSE(language_of("dir.cpp/readme", language));
  EXPECT_FALSE(language_of("kernel.c", language));
}

// The source path holds a space and the arguments hold a newline and a backslash, so the text
// format has to escape them to survive the round trip.
TEST(GraphProgram, RoundTripsAndBuildsAnInspectableObject) {
  const GraphProgram program{"ipu21",
                             Language::TileCpp,
                             "/src/a b.cpp",
                             {"-DX=line\nbreak", "back\\slash"},
                             {{"__runCodelet_PackQ", 256}, {"veltra_fill", 256}}};
  const GraphProgram back = read_graph_program(write_graph_program(program));
  EXPECT_EQ(back.target, program.target);
  EXPECT_EQ(back.language, program.language);
  EXPECT_EQ(back.source, program.source);
  EXPECT_EQ(back.arguments, program.arguments);
  EXPECT_EQ(back.symbols, program.symbols);

  // The object built from the program defines each listed symbol in a section named ".text." plus
  // that symbol, and leaves nothing undefined.
  const ipu_elf::ObjectSummary summary = ipu_elf::inspect_object(kernel_object(program));
  EXPECT_THAT(summary.defined, ElementsAre("__runCodelet_PackQ", "veltra_fill"));
  EXPECT_THAT(summary.sections, ::testing::IsSupersetOf({".text.__runCodelet_PackQ", ".text.veltra_fill"}));
  EXPECT_TRUE(summary.undefined.empty());

  // An unknown first line, a symbol line the reader refuses, and an unknown keyword after the
  // header each throw instead of yielding a partial program.
  EXPECT_THROW(read_graph_program("something else\n"), std::runtime_error);
  EXPECT_THROW(read_graph_program("stand-in graph program 1\nsymbol odd 6\n"), std::runtime_error);
  EXPECT_THROW(read_graph_program("stand-in graph program 1\nwhat\n"), std::runtime_error);
}

// With 2 as the second argument, 40 lines give 192 + 160 and 41 lines give 192 + 168, so the count
// rounds up. A million lines is held at 2048, and zero lines still gets the 192 floor.
TEST(GraphProgram, CodeSizesAreWordAlignedAndBounded) {
  EXPECT_EQ(code_size(0, 1), 192u);
  EXPECT_EQ(code_size(40, 2), 192u + 8 * 20);
  EXPECT_EQ(code_size(41, 2), 192u + 8 * 21);
  EXPECT_EQ(code_size(1'000'000, 1), 2048u);
  // Whatever the inputs, each size is a whole number of 4-byte words.
  for (std::size_t lines : {1u, 7u, 333u}) EXPECT_EQ(code_size(lines, 3) % 4, 0u);
}

// Each command line that popc refuses gives exit status 2 and exactly one message line on the
// error stream, with nothing else.
TEST(Popc, RefusesCommandLinesItDoesNotKnow) {
  const std::pair<Arguments, std::string> cases[] = {
      {{"k.S", "-o", "k.gp"}, "popc: no --target given\n"},
      {{"--target", "ipu9", "k.S", "-o", "k.gp"}, "popc: unsupported target ipu9\n"},
      {{"--target", "ipu21", "-o", "k.gp"}, "popc: no source file given\n"},
      {{"--target", "ipu21", "k.S"}, "popc: no output file given (-o)\n"},
      {{"--target", "ipu21", "k.S", "-o"}, "popc: missing value after -o\n"},
      {{"--target", "ipu21", "--verbose", "k.S", "-o", "k.gp"}, "popc: unknown option --verbose\n"},
      {{"--target", "ipu21", "a.S", "b.S", "-o", "k.gp"}, "popc: more than one source file: a.S and b.S\n"},
      {{"--target", "ipu21", "k.txt", "-o", "k.gp"}, "popc: cannot tell the language of k.txt\n"},
  };
  for (const auto& [arguments, message] : cases) {
    std::ostringstream error;
    EXPECT_EQ(popc_main(arguments, error), 2);
    EXPECT_EQ(error.str(), message);
  }
}

// An unknown subcommand is a usage error with status 2. A target that does not match the file and
// a missing file are both run failures with status 1.
TEST(PopObjdump, RefusesOtherCommandsTargetsAndFiles) {
  const test_support::TempFolder folder{"stand-in-sdk-test"};
  const std::filesystem::path gp = folder / "k.gp";
  // The file is written for ipu2, so extracting it for ipu21 has to be refused.
  std::ofstream(gp) << write_graph_program(
      GraphProgram{"ipu2", Language::TileAssembly, "k.S", {}, {{"s", 192}}});
  std::ostringstream output;
  std::ostringstream error;
  EXPECT_EQ(pop_objdump_main(Arguments{"disassemble", "ipu2", gp.string()}, output, error), 2);
  EXPECT_EQ(pop_objdump_main(Arguments{"extract", "ipu21", gp.string()}, output, error), 1);
  EXPECT_NE(error.str().find("was compiled for ipu2, not ipu21"), std::string::npos);
  EXPECT_EQ(pop_objdump_main(Arguments{"extract", "ipu2", (folder / "absent.gp").string()}, output, error),
            1);
  // None of the three failures wrote anything to the output stream, so "metadata" is the first
  // thing that does.
  EXPECT_TRUE(output.str().empty());
  EXPECT_EQ(pop_objdump_main(Arguments{"metadata", "ipu2", gp.string()}, output, error), 0);
  EXPECT_NE(output.str().find("\"target\": \"ipu2\""), std::string::npos);
}

}  // namespace
}  // namespace stand_in_sdk

// For a 17-character name the marker is 8 bytes plus 20, which shows the name padded up to a whole
// number of words.
TEST(EntryMarker, RoundTripsAndRefusesDamagedMarkers) {
  const auto code = stand_in_sdk::marked_entry_code("veltra_add_f16_q1", 64);
  ASSERT_EQ(code.size(), 64u);
  EXPECT_EQ(stand_in_sdk::entry_marker_size("veltra_add_f16_q1"), 8u + 20u);
  EXPECT_EQ(stand_in_sdk::read_entry_marker(code), "veltra_add_f16_q1");
  EXPECT_EQ(code[60] | code[61] | code[62] | code[63], 0);  // ends in a zero word

  // Each damaged copy must be rejected: one has a flipped bit in the first byte, one has byte 4
  // claiming a name longer than the code, and one is cut to 6 bytes.
  auto wrong_trap = code;
  wrong_trap[0] ^= 1;
  EXPECT_FALSE(stand_in_sdk::read_entry_marker(wrong_trap));
  auto long_name = code;
  long_name[4] = 200;  // longer than the code
  EXPECT_FALSE(stand_in_sdk::read_entry_marker(long_name));
  EXPECT_FALSE(stand_in_sdk::read_entry_marker(std::span(code).first(6)));
  // A code size of 28 only equals the marker's own size, and that is refused.
  EXPECT_THROW(stand_in_sdk::marked_entry_code("veltra_add_f16_q1", 28), std::runtime_error);
}
