/*
 * Tests how the final in-place residual add of a schedule is held back, then either fused into the
 * next affine LayerNorm or appended again. defer_terminal_residual_add takes off a tail made of an
 * exchange phase without transfers and a compute phase of two-input in-place add_f16 commands. It
 * returns the (destination, source) pairs together with both phases.
 * fuse_deferred_residual_into_layer_norm rewrites the first pure LayerNorm phase from a given
 * index, so each (x, p) command becomes add_layer_norm_affine_f16 over (x, s, p).
 * materialize_deferred_residual_add instead puts the held phases back at the end and stretches the
 * pairs' allocations to cover them.
 */
#include "ipu_runtime/siglip/deferred_residual_add.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ipu_compiler/rowwise/affine_layer_norm.hpp"
#include "ipu_compiler/rowwise/residual_add.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "test_support/error_text.hpp"

namespace ipu_runtime::siglip {
namespace {

using ipu_compiler::AllocationKind;
using ipu_compiler::AllocationRecord;
using ipu_compiler::KernelCommand;
using ipu_compiler::KernelCommandPtr;
using ipu_compiler::kOpenEnd;
using ipu_compiler::Phase;
using ipu_compiler::Schedule;
using ipu_compiler::TensorId;
using ipu_compiler::rowwise::RowShardPlacement;
using Pairs = std::vector<std::pair<TensorId, TensorId>>;

constexpr std::uint32_t kWindowStart = ipu_exchange::tile_memory::kDataWindowStart;
constexpr std::uint32_t kWindowEnd = ipu_exchange::tile_memory::kDataWindowEnd;

// Builds a command from a kernel name, inputs and output, with family "f", no arguments and no
// metadata.
KernelCommandPtr command(std::string kernel, std::vector<TensorId> inputs, TensorId output,
                         std::uint16_t tile = 0) {
  return ipu_compiler::make_kernel_command(KernelCommand{
      .inputs = std::move(inputs),
      .arguments = {},
      .key = ipu_compiler::make_specialization_key({.kernel = std::move(kernel), .family = "f"}),
      .output = output,
      .metadata = {},
      .tile = tile});
}

Phase compute(std::vector<KernelCommandPtr> commands, std::uint64_t operation = 0) {
  return Phase::Compute{std::move(commands), operation};
}

Phase empty_exchange() { return Phase::Exchange{}; }

TensorId id(std::uint64_t value) { return TensorId(value); }

// Kernel names of every compute phase, "x" for an exchange phase.
std::vector<std::string> shape_of(const Schedule& schedule) {
  std::vector<std::string> out;
  for (const auto& phase : schedule.phases) {
    if (const auto* c = phase.if_compute()) {
      std::string names;
      for (const auto& cmd : c->commands) names += cmd->key->kernel + ";";
      out.push_back(names);
    } else {
      // An exchange phase is written as x followed by its transfer count, so an empty exchange can
      // be told apart from one that moves data.
      out.push_back("x" + std::to_string(phase.exchange().transfers.size()));
    }
  }
  return out;
}

// Two layers' worth of row shards on two tiles: the residual stream and the
// MLP output, each shard resident on its own tile.
struct TwoTileStream : ::testing::Test {
  // stream[k] and mlp_output[k] sit on tile k at different addresses, so adding them needs no
  // transfer.
  Schedule schedule;
  std::vector<RowShardPlacement> stream, mlp_output;

  TwoTileStream() {
    schedule.tile_count = 2;
    for (std::uint16_t tile = 0; tile < 2; ++tile) {
      stream.push_back(home_shard(tile, static_cast<std::uint16_t>(16 * tile), 0x90000));
      mlp_output.push_back(home_shard(tile, static_cast<std::uint16_t>(16 * tile), 0x91000));
    }
    // An unrelated first compute phase makes the add start at phase 1, so deferring must leave
    // exactly this one phase.
    schedule.phases.push_back(compute({command("other", {}, id(99))}));
  }

  // Each shard gets a fresh tensor id and a home allocation whose last field, kOpenEnd, leaves its
  // live range open; ids are taken in call order, stream then MLP output for each tile.
  RowShardPlacement home_shard(std::uint16_t tile, std::uint16_t row_start, std::uint32_t address) {
    const TensorId tensor = schedule.allocations.next_tensor_id();
    schedule.allocations.push(
        AllocationRecord{AllocationKind::home(), tensor, tile, address, 1024, 0, kOpenEnd});
    return {tile, row_start, 16, 32, tensor, address};
  }

  void append_layer_norm() {
    // The LayerNorm runs over the stream shards, whose tensors are the destinations of the add.
    ipu_compiler::rowwise::append_affine_layer_norm_f16_with_memory_policy(
        schedule, stream, {kWindowStart, kWindowEnd, 1e-6f},
        ipu_compiler::MemoryPolicy::contiguous(kWindowStart, kWindowEnd));
  }
};

TEST_F(TwoTileStream, DefersTheTerminalAddAndFusesItIntoTheNextLayerNorm) {
  ipu_compiler::rowwise::append_add_f16_row_shards_in_place(schedule, stream, mlp_output);
  ASSERT_EQ(schedule.phases.size(), 3u);

  // The add appended an exchange and a compute phase; deferring takes both out and returns them,
  // so only the first phase is left.
  auto held = defer_terminal_residual_add(schedule);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(schedule.phases.size(), 1u);
  EXPECT_EQ(held->residual_pairs,
            (Pairs{{stream[0].tensor, mlp_output[0].tensor}, {stream[1].tensor, mlp_output[1].tensor}}));
  EXPECT_TRUE(held->exchange_phase.is_exchange());
  EXPECT_EQ(held->compute_phase.compute().commands.size(), 2u);

  // n is the phase count before the LayerNorm, which appends its own exchange and compute phases,
  // so its compute phase is n + 1.
  const std::size_t n = schedule.phases.size();
  append_layer_norm();
  // The copy is taken before fusing; it still holds the unfused commands afterwards, so fusing
  // replaces commands instead of changing the shared objects.
  const Schedule before = schedule;
  fuse_deferred_residual_into_layer_norm(schedule, n, std::move(*held));

  const auto& commands = schedule.phases[n + 1].compute().commands;
  const auto& old_commands = before.phases[n + 1].compute().commands;
  for (std::size_t k = 0; k < 2; ++k) {
    const KernelCommand& fused = *commands[k];
    const KernelCommand& old = *old_commands[k];
    // (x, p) became (x, s, p).
    ASSERT_EQ(old.inputs.size(), 2u);
    // The MLP shard on the same tile is placed between the LayerNorm input and its parameter
    // tensor.
    EXPECT_EQ(fused.inputs, (std::vector<TensorId>{old.inputs[0], mlp_output[k].tensor, old.inputs[1]}));
    EXPECT_EQ(fused.key->kernel, "add_layer_norm_affine_f16");
    EXPECT_EQ(fused.key->family, "add-and-normalize");
    EXPECT_EQ(fused.key->values, old.key->values);
    EXPECT_EQ(fused.metadata.at("label"), "fused residual add and LayerNorm");
    EXPECT_EQ(fused.metadata.at("row_start"), old.metadata.at("row_start"));
    EXPECT_EQ(fused.output, old.output);
    // The copy of the schedule keeps the unfused command and key.
    EXPECT_EQ(old.key->kernel, "layer_norm_affine_f16");
    EXPECT_EQ(old.key->family, "normalize");
    EXPECT_EQ(old.metadata.at("label"), "affine LayerNorm");
  }
  // Fusing replaces commands and adds no phase, so the add's own phases do not come back.
  EXPECT_EQ(schedule.phases.size(), before.phases.size());
}

TEST_F(TwoTileStream, AnAddThatExchangesDataStaysInTheSchedule) {
  // The whole shards are swapped and then their row starts swapped back, so row ranges still match
  // the stream's while the tiles differ.
  std::swap(mlp_output[0], mlp_output[1]);
  std::swap(mlp_output[0].row_start, mlp_output[1].row_start);  // each source now lies on the other tile
  ipu_compiler::rowwise::append_add_f16_row_shards_in_place(schedule, stream, mlp_output);
  ASSERT_FALSE(schedule.phases[1].exchange().transfers.empty());
  // A tail whose exchange moves data is not deferred, and all three phases stay.
  EXPECT_FALSE(defer_terminal_residual_add(schedule).has_value());
  EXPECT_EQ(schedule.phases.size(), 3u);
}

TEST_F(TwoTileStream, FusingNeedsTheSourceLiveOnTheLayerNormTile) {
  ipu_compiler::rowwise::append_add_f16_row_shards_in_place(schedule, stream, mlp_output);
  auto held = defer_terminal_residual_add(schedule);
  ASSERT_TRUE(held.has_value());
  const std::size_t n = schedule.phases.size();
  // The second source ends before the LayerNorm's compute phase (n + 1).
  schedule.allocations.set_live_until({3}, n + 1);
  append_layer_norm();
  // A source whose live range ends before the LayerNorm compute phase cannot be read there, and
  // the fusion rejects it.
  EXPECT_EQ(test_support::error_text<RuntimeError>(
                [&] { fuse_deferred_residual_into_layer_norm(schedule, n, std::move(*held)); }),
            "deferred residual source is not colocated with LayerNorm");
  // The first command was rewritten before the second failed.
  const auto& commands = schedule.phases[n + 1].compute().commands;
  EXPECT_EQ(commands[0]->key->kernel, "add_layer_norm_affine_f16");
  EXPECT_EQ(commands[1]->key->kernel, "layer_norm_affine_f16");
}

TEST(DeferTerminalResidualAdd, LeavesOtherTailsAlone) {
  // An in-place add writes its destination, which is also its first input.
  const auto add = [](TensorId d, TensorId s) { return command("add_f16", {d, s}, d); };
  struct Case {
    const char* what;
    std::vector<Phase> phases;
  };
  // Each case breaks one part of the tail pattern: too few phases, a mixed or empty add phase, a
  // compute phase where the exchange should be, a trailing exchange, or transfers before the add.
  std::vector<Case> cases;
  cases.push_back({"one phase", {compute({add(id(1), id(2))})}});
  cases.push_back({"another kernel in the add phase",
                   {empty_exchange(), compute({add(id(1), id(2)), command("gelu_f16", {id(3)}, id(4))})}});
  cases.push_back({"an empty compute phase", {empty_exchange(), compute({})}});
  cases.push_back({"a compute phase before the add", {compute({}), compute({add(id(1), id(2))})}});
  cases.push_back({"an exchange phase last", {compute({add(id(1), id(2))}), empty_exchange()}});
  Phase moving = Phase::Exchange{{ipu_compiler::Transfer{0x50000, id(2), 64, 1, 0}}};
  cases.push_back({"transfers before the add", {moving, compute({add(id(1), id(2))})}});
  for (auto& c : cases) {
    Schedule schedule;
    schedule.phases = std::move(c.phases);
    // The shape is recorded first so a refusal can be shown to leave the phases untouched.
    const auto shape = shape_of(schedule);
    EXPECT_FALSE(defer_terminal_residual_add(schedule).has_value()) << c.what;
    EXPECT_EQ(shape_of(schedule), shape) << c.what;
  }
}

TEST(DeferTerminalResidualAdd, RejectsAddsThatAreNotInPlaceTwoInputAdds) {
  // Each malformed command breaks one rule: three inputs, an output that is not the first input,
  // or a single input.
  const std::vector<KernelCommandPtr> bad{command("add_f16", {id(1), id(2), id(3)}, id(1)),
                                          command("add_f16", {id(1), id(2)}, id(2)),
                                          command("add_f16", {id(1)}, id(1))};
  for (const auto& wrong : bad) {
    Schedule schedule;
    // A valid add comes before the malformed one, so the whole phase must be checked before
    // anything is taken out.
    schedule.phases = {empty_exchange(), compute({command("add_f16", {id(5), id(6)}, id(5)), wrong})};
    EXPECT_EQ(test_support::error_text<RuntimeError>([&] { defer_terminal_residual_add(schedule); }),
              "terminal residual add has an incompatible command ABI");
    // After the throw both phases remain and the malformed command is still in its place.
    EXPECT_EQ(schedule.phases.size(), 2u);
    EXPECT_EQ(schedule.phases[1].compute().commands[1], wrong);
  }
}

// A held add of (destination, source) pairs; its sources live on tile 0.
DeferredResidualAdd held_add(Pairs pairs) {
  std::vector<KernelCommandPtr> adds;
  for (const auto& [d, s] : pairs) adds.push_back(command("add_f16", {d, s}, d));
  // The exchange is empty and the compute phase holds one in-place add per pair, in pair order.
  return {std::move(pairs), empty_exchange(), compute(std::move(adds))};
}

Schedule layer_norm_schedule(std::vector<Phase> phases) {
  Schedule schedule;
  schedule.tile_count = 1;
  // Sources 10, 11 and 12 get home records on tile 0 with open ends, so they stay live through any
  // LayerNorm phase on the single tile.
  for (std::uint64_t source = 10; source < 13; ++source) {
    schedule.allocations.push(
        AllocationRecord{AllocationKind::home(), id(source), 0, 0x90000, 64, 0, kOpenEnd});
  }
  schedule.phases = std::move(phases);
  return schedule;
}

TEST(FuseDeferredResidual, SkipsPhasesThatAreNotPureLayerNorms) {
  // Each LayerNorm command reads its input x and the shared parameter tensor 50.
  const auto ln = [](TensorId x) { return command("layer_norm_affine_f16", {x, id(50)}, id(60)); };
  Schedule schedule = layer_norm_schedule({
      compute({ln(id(1))}),                                       // before the first phase index
      empty_exchange(),                                           //
      compute({}),                                                //
      compute({ln(id(1)), command("gelu_f16", {id(2)}, id(3))}),  // mixed
      compute({ln(id(1)), ln(id(2))}),                            // the target
      compute({ln(id(1)), ln(id(2))}),
  });
  // Searching from index 1 passes the exchange, the empty compute phase and the mixed phase, then
  // fuses phase 4 and leaves phase 5. The pairs come in reverse order to show that sources are
  // matched by destination.
  fuse_deferred_residual_into_layer_norm(schedule, 1, held_add({{id(2), id(11)}, {id(1), id(10)}}));
  EXPECT_EQ(shape_of(schedule),
            (std::vector<std::string>{"layer_norm_affine_f16;", "x0", "", "layer_norm_affine_f16;gelu_f16;",
                                      "add_layer_norm_affine_f16;add_layer_norm_affine_f16;",
                                      "layer_norm_affine_f16;layer_norm_affine_f16;"}));
  const auto& target = schedule.phases[4].compute().commands;
  // Command 0 reads tensor 1, whose pair is (1, 10), so it takes source 10 although that pair came
  // second.
  EXPECT_EQ(target[0]->inputs, (std::vector<TensorId>{id(1), id(10), id(50)}));
  EXPECT_EQ(target[1]->inputs, (std::vector<TensorId>{id(2), id(11), id(50)}));
}

TEST(FuseDeferredResidual, ChecksThatFailFirstLeaveTheScheduleUnchanged) {
  const auto ln = [](TensorId x) { return command("layer_norm_affine_f16", {x, id(50)}, id(60)); };
  struct Case {
    const char* message;
    std::size_t first_phase;
    Pairs pairs;
  };
  // first_phase 2 equals the two-phase count and 7 lies past it; one pair meets two LayerNorm
  // shards; destination 1 is given twice.
  const std::vector<Case> cases{
      // At the phase count, and past it.
      {"deferred residual add has no following affine LayerNorm", 2, {{id(1), id(10)}, {id(2), id(11)}}},
      {"deferred residual add has no following affine LayerNorm", 7, {{id(1), id(10)}, {id(2), id(11)}}},
      {"deferred residual add and LayerNorm shard counts differ", 0, {{id(1), id(10)}}},
      {"deferred residual add has duplicate destination shards", 0, {{id(1), id(10)}, {id(1), id(11)}}},
  };
  for (const auto& c : cases) {
    Schedule schedule = layer_norm_schedule({empty_exchange(), compute({ln(id(1)), ln(id(2))})});
    const auto before = schedule.phases[1].compute().commands;
    EXPECT_EQ(test_support::error_text<RuntimeError>([&] {
                fuse_deferred_residual_into_layer_norm(schedule, c.first_phase, held_add(c.pairs));
              }),
              c.message);
    // The commands compare equal as pointers, so no command was replaced.
    EXPECT_EQ(schedule.phases[1].compute().commands, before) << c.message;
  }
  // A LayerNorm shard whose input is no destination.
  Schedule schedule = layer_norm_schedule({compute({ln(id(1)), ln(id(2))})});
  EXPECT_EQ(
      test_support::error_text<RuntimeError>([&] {
        fuse_deferred_residual_into_layer_norm(schedule, 0, held_add({{id(1), id(10)}, {id(3), id(11)}}));
      }),
      "deferred residual add has no source for a LayerNorm shard");
}

TEST(MaterializeDeferredResidual, AppendsAtThePhaseCountAndStretchesEarlyEnds) {
  Schedule schedule;
  schedule.tile_count = 1;
  for (int k = 0; k < 10; ++k) schedule.phases.push_back(empty_exchange());
  // The held exchange goes to index n and the add to n + 1, whose operation is set to its own
  // index.
  const std::uint64_t n = schedule.phases.size();
  const auto push = [&](std::uint64_t tensor, std::uint64_t until) {
    schedule.allocations.push(AllocationRecord{AllocationKind::home(), id(tensor), 0, 0x90000, 64, 0, until});
  };
  push(1, n - 3);     // destination, ends too early
  push(2, n + 5);     // source, ends late enough
  push(3, kOpenEnd);  // destination, open
  push(4, n + 1);     // source, ends one phase too early
  push(5, n - 3);     // not in the add
  push(1, n + 2);     // a second record of a destination, already long enough

  // Each record of a pair's tensor that would end before n + 2, the first phase after the add, is
  // raised to n + 2; later or open ends and tensors outside the add are kept.
  materialize_deferred_residual_add(schedule, held_add({{id(1), id(2)}, {id(3), id(4)}}));

  ASSERT_EQ(schedule.phases.size(), n + 2);
  EXPECT_TRUE(schedule.phases[n].is_exchange());
  ASSERT_TRUE(schedule.phases[n + 1].is_compute());
  EXPECT_EQ(schedule.phases[n + 1].compute().operation, n + 1);
  EXPECT_EQ(schedule.phases[n + 1].compute().commands.size(), 2u);
  std::vector<std::uint64_t> ends;
  for (const auto& record : schedule.allocations) ends.push_back(record.live_until);
  // Tensor 1's first record (n - 3) and tensor 4's (n + 1) rise to n + 2; tensor 2's n + 5, tensor
  // 3's open end, tensor 5 and tensor 1's second record at n + 2 stay.
  EXPECT_EQ(ends, (std::vector<std::uint64_t>{n + 2, n + 5, kOpenEnd, n + 2, n - 3, n + 2}));
}

TEST(MaterializeDeferredResidual, RefusesATailWithoutAComputePhase) {
  Schedule schedule;
  schedule.phases.push_back(empty_exchange());
  schedule.allocations.push(AllocationRecord{AllocationKind::home(), id(1), 0, 0x90000, 64, 0, 1});
  // The held compute slot holds an exchange phase, which the function rejects.
  DeferredResidualAdd held{{{id(1), id(2)}}, empty_exchange(), empty_exchange()};
  EXPECT_EQ(test_support::error_text<RuntimeError>(
                [&] { materialize_deferred_residual_add(schedule, std::move(held)); }),
            "deferred residual tail has no compute phase");
  // No phase was appended and the destination's live range was not stretched when the check
  // failed.
  EXPECT_EQ(schedule.phases.size(), 1u);
  EXPECT_EQ(schedule.allocations[0].live_until, 1u);
}

}  // namespace
}  // namespace ipu_runtime::siglip
