// Tile objects compiled by the stand-in compiler from the device sources: the
// static runtime's patch sites land in its code, and a kernel's build
// definitions travel in its entry marker to the card.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "emulated_card/device_execution.hpp"
#include "emulated_card/execution_error.hpp"
#include "execution_fixture.hpp"
#include "ipu_elf/link.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"
#include "stand_in_sdk/tools.hpp"
#include "test_support/temp_folder.hpp"

namespace emulated_card {
namespace {

namespace codegen = ipu_runtime::static_codegen;
using Arguments = std::vector<std::string>;

// Address of the hand-written control program, patched into the static runtime so that its start
// routine can reach the program.
constexpr std::uint32_t kProgram = 0x4E000;
const std::string kSoftmax = "veltra_attention_softmax_small_query_small_key_f16";
const std::string kVariant = kSoftmax + "_q1_1_k1_1";

// popc and pop-objdump extract of one device source, in process.
std::vector<std::uint8_t> compile(std::string_view source, Arguments options) {
  // Each compile gets its own temporary folder for the intermediate object.
  const test_support::TempFolder folder{"card-compile"};
  const std::string gp = (folder / "k.gp").string();
  Arguments popc{"--target", "ipu2"};
  popc.insert(popc.end(), options.begin(), options.end());
  // The source is read from the directory given by MARWEN_DEVICE_DIR.
  popc.insert(popc.end(), {std::string(MARWEN_DEVICE_DIR "/") + std::string(source), "-o", gp});
  std::ostringstream error;
  std::ostringstream object;
  // A nonzero exit fails the test and prints what the tool wrote to its error stream.
  EXPECT_EQ(stand_in_sdk::popc_main(popc, error), 0) << error.str();
  EXPECT_EQ(stand_in_sdk::pop_objdump_main(Arguments{"extract", "ipu2", gp}, object, error), 0)
      << error.str();
  // The extracted tile object arrives as the bytes of the output stream.
  const std::string bytes = object.str();
  return {bytes.begin(), bytes.end()};
}

// The compiled static runtime and softmax wrapper linked, with the program
// address patched in as the packager does, installed on tile 0 of `card`.
void install(EmulatedCard& card, Arguments attention_definitions) {
  // Maps the generic softmax name to the one variant the link retains.
  attention_definitions.push_back("-D" + kSoftmax + "=" + kVariant);
  const std::vector<std::vector<std::uint8_t>> objects{compile("static_runtime.S", {}),
                                                       compile("flash_attention_f16.S", attention_definitions)};
  // Code is placed in [0x4c100, 0x4e000), keeping the variant and the completion routine even
  // though nothing in the objects references them.
  ipu_elf::LinkedImage image = ipu_elf::link(std::span<const std::vector<std::uint8_t>>(objects),
                                             {.regions = {{0x4c100, 0x4e000}},
                                              .entry = "veltra_static_start",
                                              .retained = {kVariant, "veltra_static_complete"},
                                              .relocation_base = 0x4c000});
  // Maps a device address to its offset in image.bytes through the run covering it; for example, a
  // run at 0x4c100 with offset 0 puts 0x4c140 at offset 0x40.
  const auto offset_of = [&](std::uint32_t address) {
    for (const ipu_elf::ImageRun& run : image.runs)
      if (address >= run.address && address < run.address + run.size) return run.offset + (address - run.address);
    throw std::runtime_error("address outside the image");
  };
  // Patching must happen before the runs are copied to tile memory below.
  ipu_runtime::patch_setzi_immediate(image.bytes, offset_of(image.symbols.at("veltra_static_program_address")),
                                     kProgram);
  ipu_runtime::patch_setzi_immediate(image.bytes, offset_of(image.symbols.at("veltra_static_completion_address")),
                                     test::kCompletionWord);
  test::set_layout(card.tile(0));
  TileMemory& memory = card.tile(0).memory;
  for (const ipu_elf::ImageRun& run : image.runs)
    memory.write(run.address, std::span(image.bytes).subspan(run.offset, run.size));
  // The start stub at 0x4C010 loads the image entry into register 0 and branches there.
  test::write_words(memory, 0x4C010, {codegen::encode_short_setzi(0, image.entry), codegen::encode_br(0)});
  // Registers 2, 3 and 4 get the output at 0x61000 and both inputs at 0x60000 before the call to
  // the variant; the program then branches to the completion routine.
  test::write_words(memory, kProgram,
                    {codegen::encode_short_setzi(2, 0x61000), codegen::encode_short_setzi(3, 0x60000),
                     codegen::encode_short_setzi(4, 0x60000),
                     codegen::encode_call(image.symbols.at(kVariant), codegen::kKernelLink),
                     codegen::encode_short_setzi(0, image.symbols.at("veltra_static_complete")),
                     codegen::encode_br(0)});
  // Sixteen halves of 3.0 serve as the kernel's input.
  test::write_halves(memory, 0x60000, std::vector<float>(16, 3.0f));
}

TEST(CompiledObjects, AKernelRunsWithTheAttentionShapeItWasBuiltWith) {
  EmulatedCard card;  // no kernel settings
  install(card, {"-DATTENTION_HEAD_DIMENSION=4", "-DATTENTION_PADDED_HEAD_DIMENSION=16",
                 "-DATTENTION_KEY_BLOCK_COLUMNS=16"});
  const std::vector<std::uint16_t> tiles{0};
  DeviceExecution execution(card, tiles);
  execution.run_to_completion();
  EXPECT_TRUE(execution.completed());
  // The two halves at the output must read 1.0 and 0.0.
  EXPECT_EQ(test::read_halves(card.tile(0).memory, 0x61000, 2), (std::vector<float>{1.0f, 0.0f}));
}

TEST(CompiledObjects, WithoutDefinitionsTheCardsSettingsApply) {
  // Without definitions or card settings the kernel has no attention shape, and the run throws
  // ExecutionError.
  for (const bool told : {false, true}) {
    EmulatedCard card;
    if (told) card.kernel_settings().attention = AttentionShape{4, 16, 16};
    install(card, {});
    const std::vector<std::uint16_t> tiles{0};
    DeviceExecution execution(card, tiles);
    if (!told) {
      EXPECT_THROW(execution.run_to_completion(), ExecutionError);
      continue;
    }
    execution.run_to_completion();
    EXPECT_TRUE(execution.completed());
  }
}

TEST(EntryKernelSettings, DefinitionsOverrideTheCardsSettings) {
  const KernelSettings card{.stochastic_rounding = true, .attention = AttentionShape{8, 16, 32}};
  using D = std::vector<stand_in_sdk::EntryDefinition>;
  // With no definitions, the card's settings carry through unchanged.
  const KernelSettings none = entry_kernel_settings(D{}, card);
  EXPECT_TRUE(none.stochastic_rounding);
  ASSERT_TRUE(none.attention);
  EXPECT_EQ(none.attention->key_block_columns, 32);

  // A "0" turns stochastic rounding off, "1" turns it on over a card setting of off, and "maybe"
  // leaves it on.
  const KernelSettings off = entry_kernel_settings(D{{"QUANTIZE_STOCHASTIC_ROUNDING", "0"}}, card);
  EXPECT_FALSE(off.stochastic_rounding);
  EXPECT_TRUE(entry_kernel_settings(D{{"GEMM_STOCHASTIC_ROUNDING", "1"}}, KernelSettings{false, {}})
                  .stochastic_rounding);
  EXPECT_TRUE(entry_kernel_settings(D{{"GEMM_STOCHASTIC_ROUNDING", "maybe"}}, card).stochastic_rounding);

  const KernelSettings full = entry_kernel_settings(
      D{{"ATTENTION_HEAD_DIMENSION", "72"}, {"ATTENTION_PADDED_HEAD_DIMENSION", "80"},
        {"ATTENTION_KEY_BLOCK_COLUMNS", "128"}},
      KernelSettings{});
  ASSERT_TRUE(full.attention);
  EXPECT_EQ(full.attention->head_dimension, 72);
  EXPECT_EQ(full.attention->padded_head_dimension, 80);
  EXPECT_EQ(full.attention->key_block_columns, 128);
  // Only the head dimension: the padded one aligned up, the key columns the card's.
  const KernelSettings head = entry_kernel_settings(D{{"ATTENTION_HEAD_DIMENSION", "72"}}, KernelSettings{});
  ASSERT_TRUE(head.attention);
  EXPECT_EQ(head.attention->padded_head_dimension, 80);
  EXPECT_EQ(head.attention->key_block_columns, 0);
}

}  // namespace
}  // namespace emulated_card
