/*
 * Tests tile emission, which turns one lowered tile program, a symbol table and per-exchange plan
 * addresses into little-endian code words. The output holds host weight phases, a barrier prologue
 * (absent for the idle exchange), each exchange and compute step, and optional profile samples. It
 * then adds host output phases, an invocation loop when more than one invocation is asked for, and
 * a final jump to the completion routine. Emission bundles the inputs, and the expected word lists
 * are compared in full, with a listing printed on mismatch.
 */
#include "ipu_runtime/static_codegen/tile_emission.hpp"

#include <gtest/gtest.h>

#include "codegen_fixture.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"

namespace ipu_runtime::static_codegen::test {
namespace {

using ipu_compiler::LoweredTileProgram;

// Symbol table for the runtime routines and the gemm, add and gelu kernels; as AllTilesInTileOrder
// shows, kernel names are looked up with the veltra_ prefix.
StaticSymbols runtime_symbols() {
  return {{"veltra_static_worker_barrier", 0x1000},
          {"veltra_static_repeat_call", 0x1004},
          {"veltra_static_host_run", 0x1008},
          {"veltra_static_template_patch", 0x100C},
          {"veltra_static_exchange_compute_run", 0x1010},
          {"veltra_static_sample_cycle", 0x1014},
          {"veltra_static_sample_cycle_next", 0x1018},
          {"veltra_static_complete", 0x101C},
          {"veltra_gemm", 0x2000},
          {"veltra_add", 0x2004},
          {"veltra_gelu", 0x2008}};
}

std::vector<std::uint32_t> words_of(const GeneratedProgram& program) {
  // Builds each word from four bytes, lowest first; bytes past the last whole word are dropped by
  // the division.
  std::vector<std::uint32_t> words(program.code.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) {
    for (int k = 0; k < 4; ++k) words[i] |= std::uint32_t{program.code[4 * i + k]} << (8 * k);
  }
  return words;
}

struct Emission {
  LoweredTileProgram program;
  StaticSymbols symbols = runtime_symbols();
  std::vector<std::uint32_t> plans;
  HostPhaseEntries host;
  std::optional<ProfileCode> profile;
  std::uint32_t invocations = 1;

  // The input points into this Emission's members, so it is valid only while the Emission lives;
  // an unset profile becomes a null pointer.
  TileEmissionInput input() const {
    TileEmissionInput in;
    in.program = &program;
    in.symbols = &symbols;
    in.plan_addresses = plans;
    in.host_phases = &host;
    in.profile = profile ? &*profile : nullptr;
    in.addressing = ContiguousCode{0x60000};
    in.invocations = invocations;
    return in;
  }
  std::vector<std::uint32_t> words() const { return words_of(emit(input())); }
};

TEST(TileEmission, SingleInvocationIsPhasesStepsAndCompletion) {
  Emission e;
  e.program.steps = {active_exchange(0), compute_step(1, "add", {0x88000, 0x88100}, 0x90000)};
  // The one active exchange needs exactly one plan address, as InputErrors checks.
  e.plans = {0x58000};
  e.host.weights = {{{}, 0x5F000, false}};
  e.host.outputs = {{{1, 0x5E000}, 0x5D000, true}};
  const auto words = e.words();
  const std::vector<std::uint32_t> expected{
      0x19200001, 0x1935F000, 0x18900401,              // weights: repeat_call $2 = 1, $3
      0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6,  // barrier prologue
      0x41800003, 0x18700400, 0x18A16000,              // exchange: entry, barrier, plan
      0x19290000, 0x19388000, 0x19488100, 0x18A00801,  // add
      0x19200001, 0x1935E000, 0x1945D000, 0x18900402,  // outputs: host_run
      0x1900101C, 0x43000000};                         // jump complete
  EXPECT_EQ(words, expected) << listing(words);
}

TEST(TileEmission, InvocationLoopKeepsItsCounterInAFrame) {
  Emission e;
  e.program.steps = {idle_exchange(0)};
  e.plans = {0x58000};
  // More than one invocation wraps the steps in a loop. Each pass reloads the counter from the
  // frame, decrements it and stores it again, then either branches to the frame close at word 11
  // or jumps back to word 3.
  e.invocations = 3;
  const auto words = e.words();
  // No barrier for the idle program; the loop starts after the counter store.
  const std::vector<std::uint32_t> expected{kOpenCounterFrame,  0x19000003,   kStoreCounter, 0x41800003,
                                            0x18A16000,         kLoadCounter, kDecrementR0,  kStoreCounter,
                                            0x1301800B,                      // brz $0, EXIT (word 11)
                                            0x1906000C,         0x43000000,  // jump LOOP (word 3)
                                            kCloseCounterFrame, 0x1900101C,   0x43000000};
  EXPECT_EQ(words, expected) << listing(words);
}

TEST(TileEmission, KernelRegisterLimits) {
  Emission e;
  // Four inputs and three arguments fill all seven registers; per the listing, words[7] sets $9 to
  // the last argument 9.
  e.program.steps = {compute_step(0, "gemm", {1 * 4, 2 * 4, 3 * 4, 4 * 4}, 0x100, {7, 8, 9})};
  const auto words = e.words();
  EXPECT_EQ(words[7], 0x19900009u) << listing(words);  // setzi $9, 9
  // A fifth input makes eight registers, one more than the limit.
  e.program.steps = {compute_step(0, "gemm", {4, 8, 12, 16, 20}, 0x100, {7, 8, 9})};
  EXPECT_EQ(error_text<RuntimeError>([&] { e.words(); }),
            "kernel gemm on tile 0 needs 8 input/argument registers; at most 7 are available");
  // A call with no inputs and one argument is rejected too, with the same message.
  e.program.steps = {compute_step(0, "gemm", {}, 0x100, {7})};
  EXPECT_EQ(error_text<RuntimeError>([&] { e.words(); }),
            "kernel gemm on tile 0 needs 1 input/argument registers; at most 7 are available");
}

TEST(TileEmission, InputErrors) {
  Emission e;
  e.program.steps = {active_exchange(0)};
  e.plans = {};
  EXPECT_EQ(error_text<RuntimeError>([&] { e.words(); }), "missing exchange plan address");
  // Two addresses for one exchange leave one unused.
  e.plans = {0x58000, 0x58040};
  EXPECT_EQ(error_text<RuntimeError>([&] { e.words(); }), "unused exchange plan address");
  e.plans = {0x58000};
  e.invocations = 0;
  EXPECT_EQ(error_text<RuntimeError>([&] { e.words(); }), "static graph invocation count must be nonzero");
  e.invocations = 1;
  e.profile = ProfileCode{{0}, {}, std::nullopt, 5};
  EXPECT_EQ(error_text<RuntimeError>([&] { e.words(); }),
            "profile boundary count differs from tile step count");
  e.profile.reset();
  // The barrier symbol is required even for an empty program, which has no steps or plans left to
  // fail first.
  e.symbols.erase("veltra_static_worker_barrier");
  e.program.steps.clear();
  e.plans.clear();
  EXPECT_EQ(error_text<RuntimeError>([&] { e.words(); }),
            "static runtime has no veltra_static_worker_barrier symbol");
}

TEST(TileEmission, HostPhaseRuns) {
  const StaticSymbols symbols = runtime_symbols();
  TileCode code;
  const std::vector<HostPhaseEntry> entries{{{}, 0x5F000, false},
                                            {{}, 0x5F000, false},
                                            {{}, 0x5F000, false},
                                            {{1, 0x5E000}, 0x5D000, true},
                                            {{1, 0x5E100}, 0x5D100, true}};
  // The three equal weight entries become one repeat_call group of three. The two output entries
  // differ, so each keeps its own host_run call.
  emit_host_phases(code, symbols, entries);
  const std::vector<std::uint32_t> expected{0x19200003, 0x1935F000, 0x18900401, 0x19200001,
                                            0x1935E000, 0x1945D000, 0x18900402, 0x19200001,
                                            0x1935E100, 0x1945D100, 0x18900402};
  EXPECT_EQ(std::vector<std::uint32_t>(code.words().begin(), code.words().end()), expected)
      << listing(code.words());
  TileCode missing;
  // An active entry whose first field is empty has no descriptor table to pass.
  const std::vector<HostPhaseEntry> no_table{{{}, 0x5D000, true}};
  EXPECT_EQ(error_text<RuntimeError>([&] { emit_host_phases(missing, symbols, no_table); }),
            "active host run has no descriptor table");
  StaticSymbols without_repeat = symbols;
  without_repeat.erase("veltra_static_repeat_call");
  // The repeat_call symbol is looked up even when there are no entries.
  EXPECT_EQ(error_text<RuntimeError>([&] { emit_host_phases(missing, without_repeat, {}); }),
            "static runtime has no veltra_static_repeat_call symbol");
}

TEST(TileEmission, ProfileSamples) {
  Emission e;
  e.program.steps = {active_exchange(0), compute_step(1, "gelu", {0x100}, 0x200)};
  e.plans = {0x58000};
  e.profile = ProfileCode{{1, 1}, {0, 1}, 9, 4};
  const auto words = e.words();
  const std::vector<std::uint32_t> expected{
      0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6, 0x19200004, 0x18A00405,  // start sample
      0x41800003, 0x18A00406, 0x18700400, 0x18A16000,   // before-sample of the exchange
      0x19200200, 0x19300100, 0x18A00802, 0x18A00406,   // gelu, after-sample
      0x19200009, 0x18A00405, 0x1900101C, 0x43000000};  // end sample
  EXPECT_EQ(words, expected) << listing(words);
}

TEST(TileEmission, AllTilesInTileOrder) {
  std::vector<Emission> tiles(3);
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    tiles[t].program.tile = static_cast<std::uint16_t>(t);
    // Each tile's output address differs by 4, so the three programs differ.
    tiles[t].program.steps = {compute_step(0, "gelu", {0x100}, 0x200 + 4 * static_cast<std::uint32_t>(t))};
  }
  std::vector<TileEmissionInput> inputs;
  for (const auto& e : tiles) inputs.push_back(e.input());
  // emit_all_tiles returns one program per input, in input order, and each equals emitting that
  // tile alone.
  const auto programs = emit_all_tiles(inputs);
  ASSERT_EQ(programs.size(), 3u);
  for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(words_of(programs[t]), tiles[t].words());
  // Kernel "missing" is looked up as veltra_missing, and its failure on tile 1 fails the whole
  // call.
  tiles[1].program.steps = {compute_step(0, "missing", {0x100}, 0x200)};
  inputs[1] = tiles[1].input();
  EXPECT_EQ(error_text<RuntimeError>([&] { emit_all_tiles(inputs); }),
            "static runtime has no veltra_missing symbol");
}

}  // namespace
}  // namespace ipu_runtime::static_codegen::test
