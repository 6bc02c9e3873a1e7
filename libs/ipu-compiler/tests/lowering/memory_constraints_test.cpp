/*
 * Checks how resolve_memory_constraints reads the lowered tile programs of kernels that carry a
 * memory ABI and produces three lists of resolved operands: accesses, classes and separation
 * pairs. Each test builds a small schedule with ScheduleBuilder, lowers it for c600 through
 * resolve, and compares the lists with operands built by operand. An operand names its owning
 * allocation record, tile, address and byte count. An address that no record covers resolves with
 * no owner. Malformed graphs raise CompileError, and the tests check the exact message.
 */
#include "ipu_compiler/lowering/memory_constraints.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "lowering_fixture.hpp"

namespace ipu_compiler {
namespace {

using test::abi_of;
using test::command;
using test::ScheduleBuilder;
using test::transfer;
using ::testing::ElementsAre;

using test::c600;

// The constraints come from the lowered programs together with the schedule they were lowered
// from, so lowering has to run first.
ResolvedKernelMemoryConstraints resolve(const Schedule& schedule) {
  const std::vector<LoweredTileProgram> programs = lower_tile_programs(schedule, c600());
  return resolve_memory_constraints(schedule, programs);
}

// Fields in ResolvedMemoryOperand order: owning record (empty when no allocation holds the
// address), tile, address, byte count.
ResolvedMemoryOperand operand(std::optional<std::size_t> record, std::uint16_t tile, std::uint32_t address,
                              std::uint32_t bytes) {
  return ResolvedMemoryOperand{record, tile, address, bytes};
}

TEST(MemoryConstraints, OnlyKernelsWithAnAbiContribute) {
  ScheduleBuilder b(2);
  b.home(5, 0, 0x60000, 64);
  b.home(6, 0, 0x61000, 64);
  b.exchange({});
  // The command has no ABI argument, so nothing is resolved even though both tensors have homes.
  b.compute({command("plain", 0, {5, 5}, 6)});
  const ResolvedKernelMemoryConstraints constraints = resolve(b.schedule);
  EXPECT_TRUE(constraints.accesses.empty());
  EXPECT_TRUE(constraints.classes.empty());
  EXPECT_TRUE(constraints.separations.empty());
}

TEST(MemoryConstraints, ResolvesOwnersClassesAndSeparations) {
  ScheduleBuilder b(2);
  const std::size_t weights = b.home(5, 0, 0x60000, 256);  // record 0
  b.alias(9, 5, 0, 0x60080, 64);                           // view of the weights
  b.alias(10, 9, 0, 0x60080, 32);                          // view of the view
  const std::size_t out_a = b.home(6, 0, 0x61000, 64);     // record 3
  const std::size_t out_b = b.home(7, 0, 0x62000, 64);     // record 4
  const std::size_t scale = b.home(8, 0, 0x63000, 64);     // record 5
  // Both kernels read tensor 10 as input 0 and tensor 8 as input 1. Tensor 10 resolves through two
  // views to record 0. The two kernels write different outputs.
  b.compute(
      {command("gemm", 0, {10, 8}, 6, abi_of(16, true)), command("gemm", 0, {10, 8}, 7, abi_of(16, true))});
  const ResolvedKernelMemoryConstraints c = resolve(b.schedule);
  const auto w = operand(weights, 0, 0x60080, 32);  // 16 access + 16 extra
  const auto a = operand(out_a, 0, 0x61000, 32);
  const auto o = operand(out_b, 0, 0x62000, 32);
  const auto s = operand(scale, 0, 0x63000, 32);
  // The two calls read the same weights and scale: one entry each.
  EXPECT_THAT(c.accesses, ElementsAre(w, a, o, s));
  // The scale is input 1 and joins the outputs' class under abi_of(16, true). The weights, as
  // input 0, stay out.
  EXPECT_THAT(c.classes, ElementsAre(a, o, s));
  // Pairs keep the smaller operand first: the weights' record precedes the outputs'.
  EXPECT_THAT(c.separations, ElementsAre(std::pair(w, a), std::pair(w, o)));
}

TEST(MemoryConstraints, ClassesFollowTheInputOneFlag) {
  ScheduleBuilder b(2);
  b.home(5, 0, 0x60000, 64);
  b.home(6, 0, 0x61000, 64);
  b.home(7, 0, 0x62000, 64);
  // abi_of(8) leaves the flag off, so input 1 (tensor 6) joins no class and only the output,
  // record 2, is classed.
  b.compute({command("add", 0, {5, 6}, 7, abi_of(8))});
  const ResolvedKernelMemoryConstraints c = resolve(b.schedule);
  EXPECT_THAT(c.classes, ElementsAre(operand(2, 0, 0x62000, 16)));
  // A single kernel yields one separation pair. Only the count is pinned.
  EXPECT_EQ(c.separations.size(), 1u);
}

TEST(MemoryConstraints, AddressOutsideEveryAllocationHasNoOwner) {
  // The input is read from a direct staging address, which no record holds.
  ScheduleBuilder b(2);
  b.home(5, 0, 0x60000, 64);
  b.home(5, 1, 0x60000, 64);
  b.home(6, 1, 0x61000, 64);
  // The transfer's last argument is a direct staging address, so tile 1 reads tensor 5 at 0x50000
  // and not at its home 0x60000.
  b.exchange({transfer(5, 0, 1, 64, 0x50000)});
  b.compute({command("copy", 1, {5, 6}, 6, abi_of(8))});
  const ResolvedKernelMemoryConstraints c = resolve(b.schedule);
  EXPECT_EQ(c.accesses.front(), operand(std::nullopt, 1, 0x50000, 16));
}

TEST(MemoryConstraints, AliasChainsAreFollowedSixteenLevelsDeep) {
  // Tensor 100 is a view of 101, a view of 102, ..., down to a home.
  for (const std::uint64_t views : {16, 17}) {
    ScheduleBuilder b(1);
    // Tensor 100+k views 100+k+1. With 16 views the home is 116; with 17 it is 117.
    for (std::uint64_t k = 0; k < views; ++k) b.alias(100 + k, 101 + k, 0, 0x60000, 64);
    const std::size_t owner = b.home(100 + views, 0, 0x60000, 64);
    b.home(8, 0, 0x63000, 64);
    b.compute({command("deep", 0, {100, 8}, 8, abi_of(8))});
    if (views == 16) {
      // Sixteen hops reach the home, and the owner is that home record at the address the views
      // share.
      EXPECT_EQ(resolve(b.schedule).accesses.front(), operand(owner, 0, 0x60000, 16));
    } else {
      // With 17 views the limit is passed. The message names the tensor reached at the 17th hop,
      // 117. The two-tensor cycle below likewise ends on tensor 6.
      EXPECT_EQ(test::error_text<CompileError>([&] { resolve(b.schedule); }),
                "invalid graph: allocation alias chain for tensor 117 is cyclic or unreasonably deep");
    }
  }
}

TEST(MemoryConstraints, Errors) {
  struct Case {
    const char* name;
    std::function<void(ScheduleBuilder&)> setup;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"missing input",
       [](ScheduleBuilder& b) {
         b.home(5, 0, 0x60000, 64);
         b.home(6, 0, 0x61000, 64);
         // The ABI uses two inputs but the command lists one, so input index 1 does not exist.
         b.compute({command("unary", 0, {5}, 6, abi_of(8))});
       },
       "invalid graph: kernel unary memory ABI refers to missing input 1"},
      {"zero access",
       [](ScheduleBuilder& b) {
         b.home(5, 0, 0x60000, 64);
         b.home(6, 0, 0x61000, 64);
         // abi_of(0) asks for a zero-byte operand, which is rejected rather than skipped.
         b.compute({command("empty", 0, {5, 5}, 6, abi_of(0))});
       },
       "invalid graph: kernel empty has a zero-sized memory ABI operand"},
      {"two owners",
       [](ScheduleBuilder& b) {
         b.home(5, 0, 0x60000, 64);
         // A staging record on the same tile and address as tensor 5's home gives the output two
         // owners at phase 0.
         b.staging(5, 0, 0x60000, 64, 0, 0, test::kOpen);
         b.home(6, 0, 0x61000, 64);
         b.compute({command("twice", 0, {6, 6}, 5, abi_of(8))});
       },
       "invalid graph: kernel operand tensor 5 on tile 0 at phase 0 and 0x60000 has multiple owning "
       "allocations"},
      {"ambiguous aliases",
       [](ScheduleBuilder& b) {
         b.home(5, 0, 0x60000, 64);
         b.home(6, 0, 0x61000, 64);
         b.alias(7, 5, 0, 0x62000, 64);
         // Tensor 7 is declared both as a view of 5 and as a view of 6, so no single owner can be
         // picked.
         b.alias(7, 6, 0, 0x62000, 64);
         b.home(8, 0, 0x63000, 64);
         b.compute({command("mixed", 0, {8, 8}, 7, abi_of(8))});
       },
       "invalid graph: kernel operand tensor 7 on tile 0 at phase 0 has ambiguous aliases"},
      {"alias cycle",
       [](ScheduleBuilder& b) {
         b.alias(5, 6, 0, 0x60000, 64);
         // Tensors 5 and 6 view each other and neither has a home, so the chain never ends.
         b.alias(6, 5, 0, 0x60000, 64);
         b.home(8, 0, 0x63000, 64);
         b.compute({command("loop", 0, {8, 8}, 5, abi_of(8))});
       },
       "invalid graph: allocation alias chain for tensor 6 is cyclic or unreasonably deep"},
  };
  for (const Case& c : cases) {
    ScheduleBuilder b(2);
    c.setup(b);
    // Each case runs on a fresh two-tile builder. The streamed name shows which case failed.
    EXPECT_EQ(test::error_text<CompileError>([&] { resolve(b.schedule); }), c.error) << c.name;
  }
}

}  // namespace
}  // namespace ipu_compiler
