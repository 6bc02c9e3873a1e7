// A packaged-style tile image: the stand-in static runtime and a kernel
// object linked by ipu_elf's linker, the program address patched into the
// start routine the way the packager does; the card must start the program.
#include <gtest/gtest.h>

#include "emulated_card/device_execution.hpp"
#include "emulated_card/execution_error.hpp"
#include "execution_fixture.hpp"
#include "ipu_elf/link.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"
#include "stand_in_sdk/stand_in_objects.hpp"

namespace emulated_card {
namespace {

namespace codegen = ipu_runtime::static_codegen;

// The tile program sits at the upper bound of the linker region below, so no image run overlaps
// it. The tests patch this address into the start routine.
constexpr std::uint32_t kProgram = 0x4E000;

// Links the runtime object with the add_f16 kernel object into one image entered at
// veltra_static_start. The retained symbols keep the kernel and the completion routine linked so
// the program can call them by address. Patches to image.bytes must come before install, which
// copies the bytes when it runs.
struct PackagedImage {
  ipu_elf::LinkedImage image;

  PackagedImage() {
    std::vector<std::vector<std::uint8_t>> objects{stand_in_sdk::static_runtime_object()};
    for (auto& kernel : stand_in_sdk::kernel_objects(std::vector<std::string>{"add_f16"}))
      objects.push_back(std::move(kernel));
    image = ipu_elf::link(std::span<const std::vector<std::uint8_t>>(objects),
                          {.regions = {{0x4c100, 0x4e000}},
                           .entry = "veltra_static_start",
                           .retained = {"veltra_add_f16", "veltra_static_complete"},
                           .relocation_base = 0x4c000});
  }
  // Walks the image runs to turn a tile address into an offset in image.bytes for patching. For
  // example, a run at 0x4C100 with offset 0 maps 0x4C108 to 8. An address in no run throws.
  std::size_t offset_of(std::uint32_t address) const {
    for (const ipu_elf::ImageRun& run : image.runs)
      if (address >= run.address && address < run.address + run.size) return run.offset + (address - run.address);
    throw std::runtime_error("address outside the image");
  }
  // Patches the completion address the way the packager does.
  void patch_completion() {
    // The tests read the completion word back at 0x70000.
    ipu_runtime::patch_setzi_immediate(image.bytes, offset_of(image.symbols.at("veltra_static_completion_address")),
                                       0x70000);
  }
  // Sets the tile layout and copies each run to its address. It then writes a two-word stub at
  // 0x4C010 that loads the entry into $0 and branches through it.
  void install(TileState& tile) const {
    test::set_layout(tile);
    TileMemory& memory = tile.memory;
    for (const ipu_elf::ImageRun& run : image.runs)
      memory.write(run.address, std::span(image.bytes).subspan(run.offset, run.size));
    test::write_words(memory, 0x4C010, {codegen::encode_short_setzi(0, image.entry), codegen::encode_br(0)});
  }
};

// add_f16 on four halves, then the jump to veltra_static_complete.
std::vector<std::uint32_t> program(const ipu_elf::LinkedImage& image) {
  // $2 and $3 both name 0x60000, so the sums overwrite the first four halves. $4 points 8 bytes
  // on, at the next four halves, and $5 = 2 covers four halves as two pairs. So 1 + 10 and so on
  // give 11, 22, 33, 44.
  return {codegen::encode_short_setzi(2, 0x60000), codegen::encode_short_setzi(3, 0x60000),
          codegen::encode_short_setzi(4, 0x60008), codegen::encode_short_setzi(5, 2),
          codegen::encode_call(image.symbols.at("veltra_add_f16"), codegen::kKernelLink),
          codegen::encode_short_setzi(0, image.symbols.at("veltra_static_complete")), codegen::encode_br(0)};
}

TEST(PackagedStart, ThePatchedProgramAddressStartsTheTileProgram) {
  PackagedImage packaged;
  ipu_runtime::patch_setzi_immediate(packaged.image.bytes,
                                     packaged.offset_of(packaged.image.symbols.at("veltra_static_program_address")),
                                     kProgram);
  ipu_runtime::patch_setzi_immediate(packaged.image.bytes,
                                     packaged.offset_of(packaged.image.symbols.at("veltra_static_prng_seed_base")), 8);
  packaged.patch_completion();
  EmulatedCard card;
  TileMemory& memory = card.tile(0).memory;
  packaged.install(card.tile(0));
  // kProgram lies outside every image run, so this program is not touched by install's copy.
  test::write_words(memory, kProgram, program(packaged.image));
  test::write_halves(memory, 0x60000, {1, 2, 3, 4, 10, 20, 30, 40});
  const std::vector<std::uint16_t> tiles{0};
  DeviceExecution execution(card, tiles);
  execution.run_to_completion();
  EXPECT_TRUE(execution.completed());
  EXPECT_EQ(execution.kernels_run(), 1u);
  // The completion routine stored the completion word at its patched address.
  EXPECT_EQ(memory.read_word(0x70000), 1u);
  EXPECT_EQ(test::read_halves(memory, 0x60000, 4), (std::vector<float>{11, 22, 33, 44}));
}

// The card's kernel settings reach the tiles: an attention kernel needs the
// head dimension, which only the settings give.
TEST(PackagedStart, TheCardsKernelSettingsReachTheTiles) {
  // Each pass builds a fresh card and image. Without the attention shape the softmax kernel lacks
  // its head dimension and the run throws; with the shape, the run completes.
  for (const bool told : {false, true}) {
    std::vector<std::vector<std::uint8_t>> objects{stand_in_sdk::static_runtime_object()};
    const std::string softmax = "attention_softmax_small_query_small_key_f16_q1_1_k1_1";
    for (auto& kernel : stand_in_sdk::kernel_objects(std::vector<std::string>{softmax}))
      objects.push_back(std::move(kernel));
    PackagedImage packaged;
    // Replaces the constructor's add_f16 image. The retained name carries the same veltra_ prefix
    // the kernel's symbol has.
    packaged.image = ipu_elf::link(std::span<const std::vector<std::uint8_t>>(objects),
                                   {.regions = {{0x4c100, 0x4e000}},
                                    .entry = "veltra_static_start",
                                    .retained = {"veltra_" + softmax, "veltra_static_complete"},
                                    .relocation_base = 0x4c000});
    ipu_runtime::patch_setzi_immediate(
        packaged.image.bytes, packaged.offset_of(packaged.image.symbols.at("veltra_static_program_address")),
        kProgram);
    packaged.patch_completion();
    EmulatedCard card;
    // The shape is placed on the card before the execution is built from it.
    if (told) card.kernel_settings().attention = AttentionShape{4, 16, 16};
    TileMemory& memory = card.tile(0).memory;
    packaged.install(card.tile(0));
    // $2 gives the output at 0x61000, and $3 and $4 give the input at 0x60000. The program then
    // calls the softmax and jumps to the completion routine.
    test::write_words(memory, kProgram,
                      {codegen::encode_short_setzi(2, 0x61000), codegen::encode_short_setzi(3, 0x60000),
                       codegen::encode_short_setzi(4, 0x60000),
                       codegen::encode_call(packaged.image.symbols.at("veltra_" + softmax), codegen::kKernelLink),
                       codegen::encode_short_setzi(0, packaged.image.symbols.at("veltra_static_complete")),
                       codegen::encode_br(0)});
    test::write_halves(memory, 0x60000, std::vector<float>(16, 3.0f));
    const std::vector<std::uint16_t> tiles{0};
    DeviceExecution execution(card, tiles);
    if (!told) {
      EXPECT_THROW(execution.run_to_completion(), ExecutionError);
      // continue skips the completion checks, which only hold when the shape was given.
      continue;
    }
    execution.run_to_completion();
    EXPECT_TRUE(execution.completed());
    EXPECT_EQ(test::read_halves(memory, 0x61000, 2), (std::vector<float>{1.0f, 0.0f}));
  }
}

// The program address is never patched here, so the start routine has no program to jump to. The
// card throws ExecutionError instead of running from address zero.
TEST(PackagedStart, AnUnpatchedImageStopsTheCardInsteadOfRunningAddressZero) {
  PackagedImage packaged;
  EmulatedCard card;
  packaged.install(card.tile(0));
  const std::vector<std::uint16_t> tiles{0};
  DeviceExecution execution(card, tiles);
  EXPECT_THROW(execution.run_to_completion(), ExecutionError);
}

}  // namespace
}  // namespace emulated_card
