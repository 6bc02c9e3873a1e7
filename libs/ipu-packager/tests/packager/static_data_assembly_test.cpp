// The pieces of the static data stages and of the application assembly that
// stand alone: template objects with interned transition patches, the host
// runtime area, the start stub, the completion tile and the static runtime
// constants patched into a linked stand-in support image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ipu_elf/link.hpp"
#include "ipu_elf/object_reader.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_runtime/static_codegen/template_patch_stream.hpp"
#include "packager/packaging_attempt_assembly.hpp"
#include "packager/packaging_attempt_static_data.hpp"
#include "packager_fixture.hpp"
#include "stand_in_sdk/stand_in_objects.hpp"
#include "static_codegen/template_layout.hpp"

namespace ipu_runtime {
namespace {

namespace sc = static_codegen;
using Kind = TemplateDataObject::Kind;
using packager_test::error_text;
using ::testing::ThrowsMessage;

// Builds a record whose words are all plain values.
sc::StaticTemplateRecord record(std::vector<std::uint32_t> words) {
  sc::StaticTemplateRecord out;
  for (std::uint32_t word : words) out.push_back(sc::StaticTemplateRecordWord::value(word));
  return out;
}

// The transition patches between consecutive records are filled in before lay_out_template_tables
// runs, which places the tables from 0x60000.
sc::StaticTemplatePlan plan_of(std::string name, std::vector<sc::StaticTemplateRecord> records) {
  sc::StaticTemplatePlan plan;
  plan.name = std::move(name);
  plan.records = std::move(records);
  plan.transition_patches = sc::template_transitions(plan.records, false);
  sc::lay_out_template_tables(plan, 0x60000);
  return plan;
}

// Collects the word counts of the objects of one kind in listing order, one entry per plan here.
// For example, FirstRecord gives 2, 3 and 1: half of the 4-, 6- and 2-word records.
std::vector<std::uint64_t> words_of(const TileTemplateObjects& listed, Kind kind) {
  std::vector<std::uint64_t> words;
  for (const TemplateDataObject& object : listed.objects)
    if (object.kind == kind) words.push_back(object.words);
  return words;
}

TEST(TemplateObjects, IdenticalPatchesShareOnePairUnderTheSameCut) {
  // Records of 4 words cut 2 | 2: transitions 1 and 2 both add 1 to word 3.
  const sc::StaticTemplatePlan three =
      plan_of("three", {record({1, 2, 3, 4}), record({1, 2, 3, 5}), record({1, 2, 3, 6})});
  // The same patch list under the cut 3 | 3 serialises differently: no sharing.
  const sc::StaticTemplatePlan wider =
      plan_of("wider", {record({0, 0, 0, 4, 0, 0}), record({0, 0, 0, 5, 0, 0})});
  const sc::StaticTemplatePlan single = plan_of("single", {record({7, 8})});
  // Lists the objects for all three plans together, so identical patches can be shared across
  // plans.
  const TileTemplateObjects listed = list_template_objects({three, wider, single});

  EXPECT_EQ(words_of(listed, Kind::FirstRecord), (std::vector<std::uint64_t>{2, 3, 1}));
  EXPECT_EQ(words_of(listed, Kind::SecondRecord), (std::vector<std::uint64_t>{2, 3, 1}));
  // A single instance has no transitions after the first: an empty table.
  EXPECT_EQ(words_of(listed, Kind::PatchTable), (std::vector<std::uint64_t>{2, 1, 0}));
  // Every record has a transition counted, the first one included: 3 for "three", 2 for "wider"
  // and 1 for "single".
  EXPECT_EQ(listed.transitions, 3u + 2u + 1u);
  // Only "three" transition 2 repeats an earlier patch under the same cut.
  EXPECT_EQ(listed.interned, 1u);
  // Transitions 1 and 2 of plan 0 resolve to one shared object index. Transition 1 of plan 1
  // resolves to another index, because its cut differs.
  EXPECT_EQ(listed.pair_of_transition[0][1], listed.pair_of_transition[0][2]);
  EXPECT_NE(listed.pair_of_transition[0][1], listed.pair_of_transition[1][1]);
  // Transition 0 carries no patches.
  const TemplateDataObject& empty = listed.objects[listed.pair_of_transition[0][0]];
  EXPECT_EQ(empty.words, 2u);  // a table without changes still stores one word
  // A table with changes stores one word more than the patch storage over words 2 to 4, the second
  // half of the 2 | 2 cut, where word 3 changes.
  const std::uint64_t changed = listed.objects[listed.pair_of_transition[0][1]].words;
  EXPECT_EQ(changed, 1u + sc::template_patch_storage_words_range(2, 4, three.transition_patches[1]));
}

TEST(HostRuntimeArea, FollowsThePlansAlignedToEightAndRefusesTheTopOfTheAddressSpace) {
  // The area is 0x6e0 bytes long and starts at the given address rounded up to 8.
  EXPECT_EQ(host_runtime_area(0x58000), (AddressRange{0x58000, 0x586e0}));
  // 0x58001 rounds up to 0x58008, so the area ends at 0x58008 + 0x6e0 = 0x586e8.
  EXPECT_EQ(host_runtime_area(0x58001), (AddressRange{0x58008, 0x586e8}));
  // The highest start that still fits: 0xfffff918 + 0x6e0 = 0xfffffff8.
  EXPECT_EQ(host_runtime_area(0xfffff918), (AddressRange{0xfffff918, 0xfffffff8}));
  // 0xfffff919 rounds up to 0xfffff920, and 0xfffff920 + 0x6e0 = 0x100000000 no longer fits 32
  // bits.
  EXPECT_THAT([] { host_runtime_area(0xfffff919); },
              ThrowsMessage<RuntimeError>("static host runtime address overflow"));
}

TEST(StartStub, SetsRegisterZeroToTheEntryAndBranches) {
  // The stub is two little-endian 32-bit words, copied out for comparison.
  const std::array<std::uint8_t, 8> stub = start_stub(0x4c123);
  std::uint32_t words[2];
  std::memcpy(words, stub.data(), 8);
  // The entry 0x4c123 sits in the low 20 bits of the first word.
  EXPECT_EQ(words[0], 0x1904c123u);
  EXPECT_EQ(words[1], 0x43000000u);
  // 0x100000 needs 21 bits, so the setzi operand cannot encode it.
  EXPECT_THAT([] { start_stub(0x100000); }, ThrowsMessage<ipu_exchange::ExchangeError>(
                                                "exchange schedule is not encodable: setzi operand"));
}

TEST(CompletionTile, FirstDiagnosticSliceOrFirstTileProgram) {
  const std::vector<std::uint32_t> physical{9, 4, 7};
  const auto binding = [](std::vector<ipu_package::HostSlice> slices) {
    return ipu_package::Binding{"d", "f16", {}, std::move(slices)};
  };
  // With no diagnostic bindings, the first physical tile, 9, is chosen.
  EXPECT_EQ(completion_tile({}, physical), 9u);
  // The binding without slices is skipped. The first slice of the next binding names tile 7, which
  // is among the physical tiles and so is returned.
  const std::vector<ipu_package::Binding> diagnostics{binding({}),
                                                      binding({{0, 4, 7, 0x90000}, {4, 4, 4, 0}})};
  EXPECT_EQ(completion_tile(diagnostics, physical), 7u);
  // Tile 5 is not among the physical tiles.
  const std::vector<ipu_package::Binding> outside{binding({{0, 4, 5, 0x90000}})};
  EXPECT_EQ(error_text<RuntimeError>([&] { completion_tile(outside, physical); }),
            "diagnostic completion tile is outside the schedule");
  // With no physical tiles at all, any slice's tile lies outside the schedule.
  EXPECT_EQ(error_text<RuntimeError>([&] { completion_tile(outside, {}); }),
            "diagnostic completion tile is outside the schedule");
  EXPECT_EQ(error_text<RuntimeError>([&] { completion_tile({}, {}); }),
            "static graph has no tile for diagnostic completion");
}

// The stand-in static runtime linked at 0x4c018.
ipu_elf::LinkedImage linked_runtime() {
  const std::vector<std::vector<std::uint8_t>> objects{stand_in_sdk::static_runtime_object()};
  ipu_elf::LinkOptions options;
  // The region begins 0x18 above the relocation base and ends at 0x50000.
  options.regions = {{0x4c018, 0x50000}};
  options.entry = "veltra_static_start";
  options.relocation_base = 0x4c000;
  return ipu_elf::link(objects, options);
}

// Finds the image run that contains the symbol's address and reads 4 bytes from the given buffer
// at run.offset plus the distance into the run. The same lookup therefore reads either the linked
// bytes or a patched copy laid out like them. The subtraction is reached only once address >=
// run.address.
std::uint32_t word_at(const ipu_elf::LinkedImage& image, std::span<const std::uint8_t> bytes,
                      std::string_view symbol) {
  const std::uint32_t address = image.symbols.at(std::string(symbol));
  for (const ipu_elf::ImageRun& run : image.runs) {
    if (address < run.address || address - run.address >= run.size) continue;
    std::uint32_t word = 0;
    std::memcpy(&word, bytes.data() + run.offset + (address - run.address), 4);
    return word;
  }
  // A symbol outside every run fails the test and reads as 0.
  ADD_FAILURE() << symbol << " outside the image";
  return 0;
}

TEST(StaticRuntimeConstants, PatchedIntoTheirSetImmediateSites) {
  const ipu_elf::LinkedImage image = linked_runtime();
  StaticRuntimeConstants constants{.program_address = 0x5c000,
                                   .logical_tile = 3,
                                   .physical_tile = 12,
                                   .runtime_base = 0x91000,
                                   .host_staging_address = 0x50200,
                                   .profiled = false};
  // The image is const: each call returns a new patched byte vector built from the same linked
  // image.
  const std::vector<std::uint8_t> plain = patched_support_image(image, constants);
  const auto immediate = [&](std::span<const std::uint8_t> bytes, std::string_view symbol) {
    // Only the low 20 bits are compared, since that is the setzi immediate field the patch writes.
    return word_at(image, bytes, symbol) & 0xfffffu;
  };
  EXPECT_EQ(immediate(plain, "veltra_static_program_address"), 0x5c000u);
  EXPECT_EQ(immediate(plain, "veltra_static_worker_sync_context_base"), 24u);
  // The worker base is runtime_base + 0xe0: 0x91000 + 0xe0 = 0x910e0.
  EXPECT_EQ(immediate(plain, "veltra_static_worker_base"), 0x910e0u);
  EXPECT_EQ(immediate(plain, "veltra_static_prng_seed_base"), 104u);
  EXPECT_EQ(immediate(plain, "veltra_static_host_staging_address"), 0x50200u);
  EXPECT_EQ(immediate(plain, "veltra_static_completion_address"), 0x91000u);
  // The opcode bits stay, and the sampling sites are untouched unprofiled.
  EXPECT_EQ(word_at(image, plain, "veltra_static_completion_address") & ~0xfffffu,
            word_at(image, image.bytes, "veltra_static_completion_address") & ~0xfffffu);
  // Unprofiled, the sampling site keeps its linked value of 0.
  EXPECT_EQ(immediate(plain, "veltra_static_sample_worker_base"), 0u);
  constants.profiled = true;
  const std::vector<std::uint8_t> profiled = patched_support_image(image, constants);
  // Profiled, both sampling sites receive the worker base.
  EXPECT_EQ(immediate(profiled, "veltra_static_sample_worker_base"), 0x910e0u);
  EXPECT_EQ(immediate(profiled, "veltra_static_sample_next_worker_base"), 0x910e0u);
}

TEST(StaticRuntimeConstants, MissingSymbolsAndAddressesOutsideTheImageFail) {
  ipu_elf::LinkedImage image = linked_runtime();
  StaticRuntimeConstants constants{.runtime_base = 0x91000};
  // A copy missing only the sampling symbol.
  ipu_elf::LinkedImage without_sampling = image;
  without_sampling.symbols.erase("veltra_static_sample_worker_base");
  // Unprofiled, the missing sampling symbol is never looked up.
  EXPECT_NO_THROW(patched_support_image(without_sampling, constants));
  constants.profiled = true;
  EXPECT_EQ(error_text<RuntimeError>([&] { patched_support_image(without_sampling, constants); }),
            "static runtime has no veltra_static_sample_worker_base symbol");
  // 0x7f000 lies beyond the single linked region, which ends at 0x50000, so no run contains it.
  image.symbols["veltra_static_completion_address"] = 0x7f000;
  EXPECT_EQ(error_text<RuntimeError>([&] { patched_support_image(image, constants); }),
            "veltra_static_completion_address is outside linked image segments");
  // With the symbol back at the region start, the only failure left is runtime_base 0x100000,
  // which needs 21 bits and overflows the 20-bit setzi field.
  image.symbols["veltra_static_completion_address"] = 0x4c018;
  constants.runtime_base = 0x100000;
  EXPECT_EQ(error_text<RuntimeError>([&] { patched_support_image(image, constants); }),
            "setzi patch is outside its encoding range");
}

}  // namespace
}  // namespace ipu_runtime
