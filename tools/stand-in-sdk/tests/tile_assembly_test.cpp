// The stand-in compiler's assembler (entries, patch sites, code words) and
// the build definitions it carries into the entry markers.
#include "stand_in_sdk/tile_assembly.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "ipu_elf/parsed_object.hpp"
#include "stand_in_sdk/entry_marker.hpp"
#include "stand_in_sdk/graph_program.hpp"
#include "stand_in_sdk/tools.hpp"
#include "test_support/temp_folder.hpp"

namespace stand_in_sdk {
namespace {

using ::testing::ElementsAre;
using Arguments = std::vector<std::string>;

// popc then pop-objdump extract, in process.
std::vector<std::uint8_t> compile_object(const std::filesystem::path& source, Arguments options,
                                         const std::filesystem::path& folder) {
  // Every call writes the same k.gp in the folder, overwriting the previous result.
  const std::string gp = (folder / "k.gp").string();
  Arguments popc{"--target", "ipu21"};
  popc.insert(popc.end(), options.begin(), options.end());
  popc.insert(popc.end(), {source.string(), "-o", gp});
  std::ostringstream error;
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that yields
  // a value. On failure the error text is printed and the bytes read so far are still returned.
  EXPECT_EQ(popc_main(popc, error), 0) << error.str();
  std::ostringstream object;
  EXPECT_EQ(pop_objdump_main(Arguments{"extract", "ipu21", gp}, object, error), 0) << error.str();
  const std::string bytes = object.str();
  return {bytes.begin(), bytes.end()};
}

std::uint32_t word_at(std::span<const std::uint8_t> code, std::size_t offset) {
  return code[offset] | code[offset + 1] << 8 | code[offset + 2] << 16 | std::uint32_t{code[offset + 3]} << 24;
}

// Per global symbol: its section's name, its offset from the start of the
// entry that holds it, and the assembled words of an entry (to its first
// branch) or a site's word.
struct Placed {
  // The name of the section that holds the symbol.
  std::string section;
  // The symbol's distance from the nearest entry start at or before it within the same section.
  std::uint64_t offset = 0;
  std::vector<std::uint32_t> words;
  // The default member-wise equality lets two whole layouts be compared with one EXPECT_EQ.
  friend bool operator==(const Placed&, const Placed&) = default;
};

// Finds the section by its index by scanning the headers. An unknown index or an unnamed section
// gives "".
std::string section_name(const ipu_elf::ParsedObject& object, std::uint32_t index) {
  for (const ipu_elf::SectionHeader& section : object.sections()) {
    if (section.index == index) return section.name.value_or("");
  }
  return "";
}

// Works in two passes over the global named symbols. The first collects, for each section, the
// offsets where a parsable entry marker begins. The second places every symbol relative to those
// starts and records its words.
std::map<std::string, Placed> layout(const std::vector<std::uint8_t>& bytes) {
  const ipu_elf::ParsedObject object(bytes);
  std::map<std::string, Placed> out;
  std::map<std::uint32_t, std::set<std::uint64_t>> entry_starts;
  for (const ipu_elf::Symbol& symbol : object.symbols()) {
    // Local and unnamed symbols are left out of both passes.
    if (symbol.local() || !symbol.name) continue;
    if (parse_entry_marker(object.contents(symbol.section).subspan(symbol.value)))
      entry_starts[symbol.section].insert(symbol.value);
  }
  for (const ipu_elf::Symbol& symbol : object.symbols()) {
    if (symbol.local() || !symbol.name) continue;
    const auto code = object.contents(symbol.section);
    const auto& starts = entry_starts[symbol.section];
    // upper_bound finds the first start above the symbol, and the start before that is the last
    // one at or below it. For example, with starts {0, 64} and a value of 72, the start is 64 and
    // the offset is 8. A symbol before every start is measured from 0.
    auto entry = starts.upper_bound(symbol.value);
    const std::uint64_t start = entry == starts.begin() ? 0 : *std::prev(entry);
    Placed placed{section_name(object, symbol.section), symbol.value - start, {}};
    if (const auto marker = parse_entry_marker(code.subspan(symbol.value))) {
      // An entry's words start just past its marker.
      for (std::size_t at = symbol.value + marker->size; at + 4 <= code.size(); at += 4) {
        const std::uint32_t word = word_at(code, at);
        // Only setzi (0x19) and br (0x43) words are gathered, and any other word ends the list.
        if ((word & 0xFF000000u) != 0x19000000u && (word & 0xFF000000u) != 0x43000000u) break;
        placed.words.push_back(word);
        // The first branch is kept and then ends the list.
        if ((word & 0xFF000000u) == 0x43000000u) break;
      }
    } else {
      // A symbol without a marker is a patch site, so only its own word is recorded.
      placed.words.push_back(word_at(code, symbol.value));
    }
    out.emplace(*symbol.name, std::move(placed));
  }
  return out;
}

TEST(TileAssembly, EncodesSetziAndBranchLinesOnly) {
  // The register number sits in bits 20 to 23: $m2 gives 0x19200000 and $m10 gives 0x43A00000. A
  // bare "$3" is taken as $m3, and the immediate 0x1f lands in the low bits.
  EXPECT_EQ(assemble_instruction("setzi $m2, 0"), 0x19200000u);
  EXPECT_EQ(assemble_instruction("  setzi $3, 0x1f "), 0x1930001Fu);
  EXPECT_EQ(assemble_instruction("br $m10"), 0x43A00000u);
  // A symbolic or large immediate, $m16, a non-$m register, a call, a store and a bare br all give
  // no encoding. The assembler leaves such lines out of an entry's words.
  for (std::string_view filler : {"setzi $m0, __runCodelet_Pack", "setzi $m1, 0x100000", "setzi $m16, 0",
                                  "br $a1", "call $m9, veltra_x", "st32 $m1, $m0, 0", "br"})
    EXPECT_FALSE(assemble_instruction(filler)) << filler;
}

// "site" directly precedes a numeric setzi, so it becomes a patch site at offset 0 of k rather
// than an entry. k's words skip the call, which has no encoding. Globals with no code, such as
// "lonely", or with no label, such as "absent", still become entries.
TEST(TileAssembly, ExportedLabelsBeforeANumericSetziArePatchSites) {
  const std::vector<std::string> lines{
      ".globl k", "k:", "  .globl site", "site:", "  setzi $m1, 0", "  call $m9, local", "  br $m10",
      "local:", "  .globl kernel", "kernel:", "  setzi $m0, __runCodelet_K", "  br $m9",
      ".globl lonely", "  .globl absent"};
  const std::vector<CodeSymbol> entries =
      assemble_entries(lines, {"k", "site", "kernel", "lonely", "absent"});
  // Five names were requested, and four entries come back because "site" is not one.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], (CodeSymbol{"k", 0, {0x19100000, 0x43A00000}, {{"site", 0}}}));
  // A kernel whose first instruction sets a symbol's address is an entry.
  EXPECT_EQ(entries[1], (CodeSymbol{"kernel", 0, {0x43900000}, {}}));
  EXPECT_EQ(entries[2].name, "lonely");
  EXPECT_EQ(entries[3].name, "absent");
}

TEST(TileAssembly, ASectionStartsANewEntry) {
  // Two sections of a GEMM-shaped source: the second one's first label is
  // followed by a numeric setzi, yet it is an entry of its own, not a patch
  // site of the entry that ends the first section.
  const std::vector<std::string> lines{
      "  .section .text.small, \"ax\"", "  .globl init_small", "init_small:", "  setzi $m0, 0",
      "  .globl accumulate_small", "accumulate_small:", "  br $m10",
      "  .section .text.large, \"ax\"", "  .globl init_large", "init_large:", "  setzi $m0, 0",
      "  .globl accumulate_large", "accumulate_large:", "  br $m10"};
  const std::vector<CodeSymbol> entries = assemble_entries(
      lines, {"init_small", "accumulate_small", "init_large", "accumulate_large"});
  ASSERT_EQ(entries.size(), 4u);
  // accumulate_small is followed by a branch, not a setzi, so it is an entry as well. Each setzi
  // word stays in the words of its own entry.
  EXPECT_EQ(entries[0], (CodeSymbol{"init_small", 0, {0x19000000}, {}}));
  EXPECT_EQ(entries[1], (CodeSymbol{"accumulate_small", 0, {0x43A00000}, {}}));
  EXPECT_EQ(entries[2], (CodeSymbol{"init_large", 0, {0x19000000}, {}}));
  EXPECT_EQ(entries[3], (CodeSymbol{"accumulate_large", 0, {0x43A00000}, {}}));
}

// Each symbol name passed with -D must become an entry placed at offset 0 of a section named
// ".text." plus that name.
TEST(TileAssembly, GemmSourceDefinesEveryEntryAtTheStartOfItsOwnSection) {
  test_support::TempFolder folder{"stand-in-asm-test"};
  const auto compiled = layout(compile_object(
      MARWEN_DEVICE_DIR "/gemm_f16_64_amp.S",
      {"-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_OUTPUT_COLUMNS=16", "-DGEMM_SMALL_ROWS=4",
       "-DGEMM_LARGE_ROWS=12", "-DGEMM_INIT_SMALL_SYMBOL=veltra_is", "-DGEMM_INIT_LARGE_SYMBOL=veltra_il",
       "-DGEMM_ACCUMULATE_SMALL_SYMBOL=veltra_as", "-DGEMM_ACCUMULATE_LARGE_SYMBOL=veltra_al"},
      folder.path()));
  for (const char* name : {"veltra_is", "veltra_il", "veltra_as", "veltra_al"}) {
    ASSERT_TRUE(compiled.contains(name)) << name;
    EXPECT_EQ(compiled.at(name).section, std::string(".text.") + name);
    EXPECT_EQ(compiled.at(name).offset, 0u) << name;
  }
}

// Assembling the runtime source must reproduce the prebuilt object's layout exactly: the sections,
// the offsets from entry starts and the words.
TEST(TileAssembly, StaticRuntimeSourceCompilesToTheStandInRuntimeLayout) {
  test_support::TempFolder folder{"stand-in-asm-test"};
  const auto compiled = layout(compile_object(MARWEN_DEVICE_DIR "/static_runtime.S", {}, folder.path()));
  const auto expected = layout(static_runtime_object());
  EXPECT_EQ(compiled, expected);
  ASSERT_TRUE(compiled.contains("veltra_static_program_address"));
  EXPECT_EQ(compiled.at("veltra_static_program_address").section, ".text.veltra_static_start");
  // The start entry zeroes $m1 through $m6, then sets $m0 and branches on it.
  EXPECT_THAT(compiled.at("veltra_static_start").words,
              ElementsAre(0x19100000, 0x19200000, 0x19300000, 0x19400000, 0x19500000, 0x19600000, 0x19000000,
                          0x43000000));
}

TEST(EntryMarker, CarriesDefinitionsAndReadsOldMarkers) {
  // The definitions include one with an empty value, and it must survive the round trip.
  const std::vector<EntryDefinition> definitions{{"ATTENTION_HEAD_DIMENSION", "72"}, {"EMPTY", ""}};
  const auto code = marked_entry_code("veltra_k", 96, definitions);
  const auto marker = parse_entry_marker(code);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->name, "veltra_k");
  EXPECT_EQ(marker->definitions, definitions);
  EXPECT_EQ(marker->size, entry_marker_size("veltra_k", definitions));
  // The plain name reader still accepts a marker that carries definitions.
  EXPECT_EQ(read_entry_marker(code), "veltra_k");
  // A marker made without definitions reads back as an empty list rather than as a failure.
  EXPECT_EQ(read_entry_definitions(marked_entry_code("veltra_k", 64)), std::vector<EntryDefinition>{});

  auto damaged = code;
  damaged[8 + 8 + 1 + 3] = '\n';  // an empty definition line
  EXPECT_FALSE(read_entry_definitions(damaged));
  // A definition name that contains "=" is refused when the code is built.
  EXPECT_THROW(marked_entry_code("veltra_k", 96, std::vector<EntryDefinition>{{"A=B", "1"}}), std::runtime_error);
}

// The -D and -U options are applied in order. -UY removes Y, and the later -DX=3 replaces the bare
// -DX, while X keeps its first place in the list. -O1 is not recorded. Each entry carries the same
// resulting list.
TEST(Popc, WritesTheCommandLineDefinitionsIntoEveryEntryMarker) {
  test_support::TempFolder folder{"stand-in-asm-test"};
  const auto source = folder.path() / "k.S";
  std::ofstream(source) << ".globl veltra_a\nveltra_a:\n  br $m10\n.globl veltra_b\nveltra_b:\n  br $m10\n";
  const auto bytes = compile_object(
      source, {"-DGEMM_STOCHASTIC_ROUNDING=0", "-DX", "-DY=2", "-UY", "-DX=3", "-O1"}, folder.path());
  const ipu_elf::ParsedObject object(bytes);
  int entries = 0;
  for (const ipu_elf::Symbol& symbol : object.symbols()) {
    if (symbol.local()) continue;
    ++entries;
    const auto marker = parse_entry_marker(object.contents(symbol.section).subspan(symbol.value));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->name, *symbol.name);
    EXPECT_THAT(marker->definitions,
                ElementsAre(EntryDefinition{"GEMM_STOCHASTIC_ROUNDING", "0"}, EntryDefinition{"X", "3"}));
    // The first word after each marker is the source's "br $m10".
    EXPECT_EQ(word_at(object.contents(symbol.section), symbol.value + marker->size), 0x43A00000u);
  }
  // Both globals were visited, and each of them carried a marker.
  EXPECT_EQ(entries, 2);
}

}  // namespace
}  // namespace stand_in_sdk
