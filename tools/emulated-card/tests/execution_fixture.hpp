// Hand-built applications for the card's execution tests: stand-in runtime
// and kernel entries (entry markers), a start stub, generated control code
// written with the code generator's encoders, and exchange plans from the
// exchange encoder, all written straight into the tiles' memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulated_card/card.hpp"
#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_exchange/topology.hpp"

namespace emulated_card::test {

// Addresses of the stand-in support image every test tile carries.
inline constexpr std::uint32_t kStartEntry = 0x4C100;
inline constexpr std::uint32_t kCompleteEntry = 0x4C200;
inline constexpr std::uint32_t kBarrierEntry = 0x4C300;
inline constexpr std::uint32_t kAddEntry = 0x4C400;
inline constexpr std::uint32_t kHostRunEntry = 0x4C500;
inline constexpr std::uint32_t kRunEntry = 0x4C600;
inline constexpr std::uint32_t kGemmInitEntry = 0x4C700;
inline constexpr std::uint32_t kGemmAccumulateEntry = 0x4C800;
inline constexpr std::uint32_t kRepeatEntry = 0x4C900;
inline constexpr std::uint32_t kSampleEntry = 0x4CA00;
inline constexpr std::uint32_t kSampleNextEntry = 0x4CB00;
inline constexpr std::uint32_t kTemplatePatchEntry = 0x4CC00;
inline constexpr std::uint32_t kRunTable = 0x59000;
inline constexpr std::uint32_t kProgram = 0x4D000;
inline constexpr std::uint32_t kPlan = ipu_exchange::tile_memory::kPlanAreaStart;
// Where the completion routine stores the completion word.
inline constexpr std::uint32_t kCompletionWord = 0x70000;

struct TestTile {
  std::uint16_t physical = 0;
  std::vector<std::uint32_t> plan;  // exchange plan words at kPlan
  // add_f16 at the end of the step: output/first input, second input, pairs;
  // no kernel when pairs is 0.
  std::uint32_t add_destination = 0, add_source = 0, add_pairs = 0;
  bool host_phases = false;  // a host-run call before and after the steps
  // When non-zero, instead of the single step: a GEMM init of `gemm_shape`
  // (output, left, weight addresses below), then a compact run of this many
  // pairs, each the plan at kPlan and a GEMM accumulate on the same operands.
  std::uint32_t compact_pairs = 0;
  std::string gemm_shape;  // "rows_R_inner_I_output_O"
  std::uint32_t gemm_output = 0, gemm_left = 0, gemm_weight = 0;
  std::vector<std::uint8_t> generated;  // generated code for kProgram instead of the hand-built program
};

void write_words(TileMemory& memory, std::uint32_t address, const std::vector<std::uint32_t>& words);
void write_halves(TileMemory& memory, std::uint32_t address, const std::vector<float>& values);
std::vector<float> read_halves(const TileMemory& memory, std::uint32_t address, std::size_t count);

// Tile 0 (`sender`) sends the four halves at 0x60000 to logical tile 1
// (`receiver`, physical 2) at 0x50040; the receiver then adds the four halves
// at 0x61000 into them.
void plan_neighbour_add(TestTile& sender, TestTile& receiver);

// A lowered add_f16 step for the code generator: inputs (destination,
// source), argument: value pairs.
ipu_compiler::LoweredTileStep add(std::uint32_t destination, std::uint32_t source, std::uint32_t pairs);

// The layout every test tile has: code (start stub, support entries and the
// program) below kPlan, plans (exchange plans, compact-run tables, host
// plans) from kPlan to kPlanEnd.
inline constexpr std::uint32_t kPlanEnd = 0x5C000;
void set_layout(TileState& tile);

// Writes the support entries, start stub, program and plan of `tile`, and
// gives it the test layout.
void install(EmulatedCard& card, const TestTile& tile);

}  // namespace emulated_card::test
