/*
 * Checks the prebuilt runtime and kernel objects by parsing them with ParsedObject and then
 * reading them through three helpers. `find` looks up a symbol by name, `code_at` takes the bytes
 * from that symbol to the end of its section, and `word_at` decodes the first little-endian 32-bit
 * word. The tests check that each routine opens with a marker naming it, that patch sites are
 * zeroed setzi words placed after the markers, that kernel sizes and local names follow their
 * rules, and that the runtime and kernels link into one image.
 */
#include "stand_in_sdk/stand_in_objects.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "ipu_elf/link.hpp"
#include "ipu_elf/parsed_object.hpp"
#include "stand_in_sdk/entry_marker.hpp"

namespace stand_in_sdk {
namespace {

// A linear search that returns the first symbol with the name. When there is none it throws with
// the name, so the failing test reports which symbol is missing.
const ipu_elf::Symbol& find(const ipu_elf::ParsedObject& object, std::string_view name) {
  for (const ipu_elf::Symbol& symbol : object.symbols()) {
    if (symbol.name == name) return symbol;
  }
  throw std::runtime_error("no symbol " + std::string(name));
}

// The code at a symbol, to the end of its section.
std::span<const std::uint8_t> code_at(const ipu_elf::ParsedObject& object, const ipu_elf::Symbol& symbol) {
  // A symbol's value is used as an offset into its section's contents.
  return object.contents(symbol.section).subspan(symbol.value);
}

std::uint32_t word_at(std::span<const std::uint8_t> code) {
  // The top byte is widened to 32 bits before the shift by 24, since shifting a promoted int would
  // overflow for bytes of 0x80 and above.
  return code[0] | code[1] << 8 | code[2] << 16 | std::uint32_t{code[3]} << 24;
}

// Covers the start entry and every listed routine. Each must be global, start on a 4-byte boundary
// and open with a marker that carries its own name.
TEST(StandInObjects, EveryRuntimeRoutineStartsWithItsMarker) {
  const ipu_elf::ParsedObject runtime(static_runtime_object());
  std::vector<std::string_view> entries{kStaticRuntimeEntry};
  entries.insert(entries.end(), kStaticRuntimeRoutines.begin(), kStaticRuntimeRoutines.end());
  for (std::string_view name : entries) {
    const ipu_elf::Symbol& symbol = find(runtime, name);
    EXPECT_EQ(symbol.binding, STB_GLOBAL) << name;
    EXPECT_EQ(symbol.value % 4, 0u) << name;
    EXPECT_EQ(read_entry_marker(code_at(runtime, symbol)), std::string(name));
  }
}

TEST(StandInObjects, PatchSitesAreSetziWordsAfterTheMarkers) {
  const ipu_elf::ParsedObject runtime(static_runtime_object());
  const ipu_elf::Symbol& start = find(runtime, kStaticRuntimeEntry);
  const ipu_elf::Symbol& complete = find(runtime, "veltra_static_complete");
  std::set<std::pair<std::uint64_t, std::uint64_t>> sites;
  for (std::string_view name : kStaticRuntimePatchSites) {
    const ipu_elf::Symbol& site = find(runtime, name);
    // The completion-address site belongs to the complete routine, and every other site lives in
    // the start entry.
    const ipu_elf::Symbol& entry = name == "veltra_static_completion_address" ? complete : start;
    EXPECT_EQ(site.section, entry.section) << name;
    EXPECT_EQ(site.size, 4u) << name;
    EXPECT_EQ(site.value % 4, 0u) << name;
    // Inside the entry, past its marker.
    EXPECT_GE(site.value, entry.value + entry_marker_size(*entry.name)) << name;
    EXPECT_LE(site.value + 4, entry.value + entry.size) << name;
    const std::uint32_t word = word_at(code_at(runtime, site));
    // The mask clears bits 20 to 23, which hold the register in the setzi encoding, so a zeroed
    // setzi into any register passes.
    EXPECT_EQ(word & 0xff0fffffu, 0x19000000u) << name;  // setzi $reg, 0
    sites.insert({site.section, site.value});
  }
  // Each site was recorded by its section and offset, so two sites sharing one word would make the
  // set smaller than the list.
  EXPECT_EQ(sites.size(), kStaticRuntimePatchSites.size());
  // The program address site is "setzi $m0, 0; br $m0" within the start entry,
  // as in device/static_runtime.S.
  const ipu_elf::Symbol& program = find(runtime, "veltra_static_program_address");
  EXPECT_EQ(word_at(code_at(runtime, program)), 0x19000000u);
  // The word after the program-address site must be the branch on $m0, 0x43000000.
  EXPECT_EQ(word_at(code_at(runtime, program).subspan(4)), 0x43000000u);
  // The site lies at most 62 words past the start entry's marker.
  EXPECT_LE(program.value - start.value - entry_marker_size(*start.name), 4u * 62);
}

// Each kernel name gives one object whose entry is "veltra_" plus the name. The entry's size must
// match stand_in_kernel_size and fall between 128 and 288 bytes, and the marker must carry the
// entry's name.
TEST(StandInObjects, KernelObjectsDefineOneMarkedEntryEachWithUniqueLocals) {
  const std::vector<std::string> kernels{"add_f16", "layer_norm_f16", "gemm_f16_64_amp"};
  const std::vector<std::vector<std::uint8_t>> objects = kernel_objects(kernels);
  ASSERT_EQ(objects.size(), kernels.size());
  std::set<std::string> locals;
  for (std::size_t i = 0; i < kernels.size(); ++i) {
    const ipu_elf::ParsedObject object(objects[i]);
    const std::string name = "veltra_" + kernels[i];
    const ipu_elf::Symbol& entry = find(object, name);
    EXPECT_EQ(entry.size, stand_in_kernel_size(kernels[i]));
    EXPECT_GE(entry.size, 128u);
    EXPECT_LE(entry.size, 288u);
    EXPECT_EQ(read_entry_marker(code_at(object, entry)), name);
    for (const ipu_elf::Symbol& symbol : object.symbols()) {
      // Unnamed and empty-named locals are skipped. Every other local name must be new across all
      // the objects, since insert returns false on a repeat.
      if (symbol.local() && symbol.name && !symbol.name->empty()) {
        EXPECT_TRUE(locals.insert(*symbol.name).second);
      }
    }
  }
}

TEST(StandInObjects, RuntimeAndKernelsLinkTogether) {
  std::vector<std::vector<std::uint8_t>> objects{static_runtime_object()};
  const std::vector<std::string> kernels{"add_f16", "gelu_f16"};
  for (auto& object : kernel_objects(kernels)) objects.push_back(std::move(object));
  // The code region starts 0x10 bytes above the relocation base.
  const ipu_elf::LinkedImage image =
      ipu_elf::link(objects, {.regions = {{0x4c010, 0x80000}},
                              .entry = "veltra_static_start",
                              .retained = {"veltra_add_f16", "veltra_static_complete"},
                              .relocation_base = 0x4c000});
  EXPECT_EQ(image.entry, image.symbols.at("veltra_static_start"));
  EXPECT_TRUE(image.symbols.contains("veltra_static_program_address"));
  EXPECT_TRUE(image.symbols.contains("veltra_add_f16"));
  // veltra_gelu_f16 is neither retained nor the entry, and the linked image leaves it out. The
  // program-address site still appears because it lies inside the start entry.
  EXPECT_FALSE(image.symbols.contains("veltra_gelu_f16"));
}

}  // namespace
}  // namespace stand_in_sdk
