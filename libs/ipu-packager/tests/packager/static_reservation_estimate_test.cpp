/*
 * Checks the static reservation preflight from the bottom up. measure_tile_reservation turns one
 * tile's code placement, support segments and exchange plan end into byte counts, and two helpers
 * derive object sizes and retained symbols. log_static_reservation reports field maxima and a
 * worst tile. estimate_static_reservation_by_tile then runs plan_exchange and place for every tile
 * of the full topology, through fake_steps or the packager's own steps, and returns each tile's
 * unavailable bytes. The cases fix one rule: an element touched by code, support or plans counts
 * only as far as it is resident.
 */
#include "ipu_runtime/packager/static_reservation_estimate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

#include "graph_fixture.hpp"
#include "ipu_common/error.hpp"
#include "ipu_common/log.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "packager_fixture.hpp"
#include "stand_in_sdk/stand_in_objects.hpp"

namespace ipu_runtime {
namespace {

using packager_test::error_text;
using R = AddressRange;
namespace log = ipu_common::log;

// Plans start at 0x58000, so a plan_end of 0x58000 touches no element, while anything above it
// touches the elements it reaches.
TEST(StaticReservationMeasurement, CountsResidentBytesOfEveryTouchedElement) {
  struct Case {
    const char* name;
    ReservationCodePlacement placement;
    std::uint32_t plan_end;
    AddressRanges resident;
    std::uint64_t unavailable;
  };
  // Second case: the plans touch 0x58000..0x5c000, and code and support touch 0x5c000..0x60000,
  // both wholly resident, giving 2 x 0x4000 = 0x8000. Third case: the support at 0x88010 sits in a
  // 32 KiB element, of which only 0x4000 lies in the resident range from 0x8c000. Fourth case: the
  // elements at 0x64000 and 0x68000 each hold 0x2000 of the resident 0x66000..0x6a000.
  const std::vector<Case> cases = {
      {"code in the first element, plans below 0x60000, resident high",
       {{{0x4c018, 0x4c400}}, {{0x4d000, 0x4e000}}},
       0x5c010,
       {{0x88000, 0xe7bb0}},
       0},
      {"plans and code share 0x58000..0x60000",
       {{{0x5c000, 0x5d000}}, {{0x5d000, 0x60000}}},
       0x5a010,
       {{0x58000, 0x80000}},
       0x8000},
      {"a 32 KiB element counts only its resident part",
       {{{0x5c000, 0x5c100}}, {{0x88010, 0x88020}}},
       0x58000,
       {{0x8c000, 0xe7bb0}},
       0x4000},
      {"resident ranges split across two elements",
       {{{0x64000, 0x64004}, {0x68000, 0x68004}}, {}},
       0x58000,
       {{0x66000, 0x6a000}},
       0x4000},
      {"empty ranges touch nothing",
       {{{0x60000, 0x60000}}, {{0x70000, 0x6f000}}},
       0x58000,
       {{0x4c000, 0xe7bb0}},
       0},
  };
  for (const Case& c : cases) {
    // The single 16-byte object is held fixed, so only the placement, plan end and resident ranges
    // vary between cases.
    const std::vector<std::uint32_t> sizes{16};
    EXPECT_EQ(measure_tile_reservation(sizes, c.placement, c.plan_end, c.resident).unavailable_bytes,
              c.unavailable)
        << c.name;
  }
}

TEST(StaticReservationMeasurement, FillsTheSixMeasurements) {
  const std::vector<std::uint32_t> sizes{0x300, 0x40, 0x20};
  const ReservationCodePlacement placement{{{0x5c000, 0x5c300}, {0x5c300, 0x5c340}, {0x5c340, 0x5c360}},
                                           {{0x60000, 0x60800}, {0x64000, 0x64100}}};
  const AddressRanges resident{{0x58000, 0x80000}};
  // Generated is 0x300 + 0x40 + 0x20 = 0x360, with the first object as main (0x300) and the other
  // two as template (0x60). Support is 0x800 + 0x100 = 0x900, and the plans 0x58000..0x5a010 give
  // 0x2010. Together they touch the resident elements at 0x58000, 0x5c000, 0x60000 and 0x64000, so
  // 4 x 0x4000 = 0x10000.
  const TileReservationMeasurement m = measure_tile_reservation(sizes, placement, 0x5a010, resident);
  EXPECT_EQ(m, (TileReservationMeasurement{.unavailable_bytes = 0x10000,
                                           .generated_bytes = 0x360,
                                           .support_bytes = 0x900,
                                           .plan_bytes = 0x2010,
                                           .generated_main_bytes = 0x300,
                                           .generated_template_bytes = 0x60}));
  // With no objects, no placement and plans ending at their base, every measurement is zero.
  EXPECT_EQ(measure_tile_reservation({}, {}, 0x58000, resident), TileReservationMeasurement{});
}

TEST(StaticReservationMeasurement, RefusesRangesOutsideSramAndPlansBelowTheirBase) {
  const AddressRanges resident{{0x88000, 0xe7bb0}};
  // Code ranges and support segments are both checked against tile SRAM: one range crosses its
  // top, the other lies below it, and the message quotes each range as given.
  EXPECT_EQ(error_text<RuntimeError>([&] {
              measure_tile_reservation({}, {{{0xe7000, 0xe9000}}, {}}, 0x58000, resident);
            }),
            "executable memory range 0xe7000..0xe9000 is outside tile SRAM");
  EXPECT_EQ(error_text<RuntimeError>([&] {
              measure_tile_reservation({}, {{}, {{0x40000, 0x40010}}}, 0x58000, resident);
            }),
            "executable memory range 0x40000..0x40010 is outside tile SRAM");
  // A plan end 0x10 below 0x58000 fails on its own, with no ranges placed.
  EXPECT_EQ(error_text<RuntimeError>([&] { measure_tile_reservation({}, {}, 0x57ff0, resident); }),
            "representative exchange plan precedes its base");
}

TEST(StaticReservationMeasurement, ObjectSizesClampAndMustFit32Bits) {
  static_codegen::GeneratedProgram program;
  // Each object reads as a start and an end, and its size is end minus start, clamped at zero:
  // {0x80, 0x40} gives 0 and {0x40, 0x48} gives 8.
  program.objects = {{0, 0x40}, {0x80, 0x40}, {0x40, 0x48}};
  EXPECT_EQ(generated_object_sizes(program), (std::vector<std::uint32_t>{0x40, 0, 8}));
  // A size of 2^32 does not fit in 32 bits, and the whole call throws.
  program.objects.push_back({0, std::uint64_t{1} << 32});
  EXPECT_EQ(error_text<RuntimeError>([&] { generated_object_sizes(program); }),
            "generated preflight object exceeds u32");
}

TEST(StaticReservationMeasurement, RetainedSymbolsAreSortedAndUnique) {
  ipu_compiler::LoweredTileProgram program;
  // gemm_b appears in two steps but is kept once in the result.
  for (const char* kernel : {"gemm_b", "copy_u64", "gemm_b"}) {
    ipu_compiler::LoweredComputeCommand step;
    step.command = packager_test::command(kernel, 0, {}, 1);
    program.steps.emplace_back(step);
  }
  ReservationExchangePlans plans;
  plans.kernel_symbols = {"veltra_attention_x", "veltra_copy_u64"};
  // Step kernels gain the veltra_ prefix and merge with the plans' already-prefixed symbols and
  // four fixed static runtime symbols. The result comes back sorted, with duplicates removed.
  EXPECT_EQ(reservation_retained_symbols(program, plans, false),
            (std::vector<std::string>{"veltra_attention_x", "veltra_copy_u64", "veltra_gemm_b",
                                      "veltra_static_complete", "veltra_static_host_run",
                                      "veltra_static_repeat_call", "veltra_static_worker_barrier"}));
  // With an exchange run present and the flag set, the template patch and exchange compute run
  // symbols join the list.
  plans.runs.emplace_back();
  const std::vector<std::string> both = reservation_retained_symbols(program, plans, true);
  EXPECT_NE(std::find(both.begin(), both.end(), "veltra_static_template_patch"), both.end());
  EXPECT_NE(std::find(both.begin(), both.end(), "veltra_static_exchange_compute_run"), both.end());
}

TEST(StaticReservationMeasurement, LogsMaximaAndTheLastWorstTile) {
  // Tiles 0 and 1 tie at 0x8000 unavailable bytes, and the later one, tile 1, becomes the worst
  // tile.
  const std::vector<TileReservationMeasurement> tiles{
      {.unavailable_bytes = 0x8000, .generated_bytes = 900, .support_bytes = 10, .plan_bytes = 4},
      {.unavailable_bytes = 0x8000,
       .generated_bytes = 300,
       .support_bytes = 70,
       .plan_bytes = 8,
       .generated_main_bytes = 200,
       .generated_template_bytes = 100},
      {.unavailable_bytes = 0x4000, .generated_bytes = 100, .support_bytes = 90, .plan_bytes = 2}};
  log::ScopedCapture capture;
  // The returned value is the worst tile's index.
  EXPECT_EQ(log_static_reservation(tiles), 1u);
  const auto events = capture.find("measured representative static runtime components");
  ASSERT_EQ(events.size(), 1u);
  const log::Event& e = events[0];
  EXPECT_EQ(e.target, "ipu_runtime::placement");
  const auto u = [&](const char* name) { return std::get<std::uint64_t>(*e.field(name)); };
  EXPECT_EQ(u("maximum_unavailable_bytes"), 0x8000u);
  // Maxima are taken field by field, so they come from different tiles: generated 900 from tile 0,
  // support 90 from tile 2, plan 8 from tile 1.
  EXPECT_EQ(u("maximum_generated_bytes"), 900u);
  EXPECT_EQ(u("maximum_support_bytes"), 90u);
  EXPECT_EQ(u("maximum_plan_bytes"), 8u);
  // Every worst field repeats tile 1, including the main and template split that tile 0 leaves at
  // zero.
  EXPECT_EQ(u("worst_generated_bytes"), 300u);
  EXPECT_EQ(u("worst_support_bytes"), 70u);
  EXPECT_EQ(u("worst_plan_bytes"), 8u);
  EXPECT_EQ(u("worst_generated_main_bytes"), 200u);
  EXPECT_EQ(u("worst_generated_template_bytes"), 100u);

  // With no tiles there is no worst index, yet one event is still logged, with zero fields.
  log::ScopedCapture empty;
  EXPECT_EQ(log_static_reservation({}), std::nullopt);
  const log::Event none = empty.find("measured representative static runtime components").at(0);
  EXPECT_EQ(std::get<std::uint64_t>(*none.field("worst_generated_bytes")), 0u);
}

// Steps that place every tile's code at 0x5c000 (one object after another)
// and its support image in the element above; tile 7's plans end at 0x60010.
StaticReservationTileSteps fake_steps(std::atomic<int>& calls) {
  StaticReservationTileSteps steps;
  // plan_exchange counts its calls, so a test can tell how many tiles reached the steps, including
  // none when the call is refused up front.
  steps.plan_exchange = [&calls](const ipu_compiler::LoweredTileProgram& program,
                                 std::span<const StaticTemplateRegion>) {
    ++calls;
    ReservationExchangePlans plans;
    plans.plan_end = program.tile == 7 ? 0x60010 : 0x58000;
    return plans;
  };
  steps.place = [](std::uint16_t, std::span<const std::uint32_t> sizes, std::span<const DeviceObject>,
                   std::span<const std::string> retained, std::span<const AddressRange> windows) {
    // The estimator must hand place non-empty memory windows and retained symbols for every tile.
    EXPECT_FALSE(windows.empty());
    EXPECT_FALSE(retained.empty());
    ReservationCodePlacement placement;
    std::uint32_t cursor = 0x5c000;
    for (std::uint32_t size : sizes) {
      placement.generated.push_back({cursor, cursor + size});
      cursor += size;
    }
    // 0x64000..0x64400 makes each tile touch the element at 0x64000 besides the code's element at
    // 0x5c000.
    placement.support_segments = {{0x64000, 0x64400}};
    return placement;
  };
  return steps;
}

TEST(StaticReservationEstimate, MeasuresEveryTileOfTheC600) {
  // 1472 tiles is the complete topology; a 16-tile builder is refused further down.
  packager_test::GraphBuilder builder(1472);
  builder.home(1, 3, 0x90000, 64);
  builder.compute({packager_test::command("copy_u64", 3, {1}, 1)});
  const auto policy = ipu_compiler::MemoryPolicy::contiguous(0x58000, 0x80000);
  std::atomic<int> calls{0};
  log::ScopedCapture capture;
  const std::vector<std::uint64_t> reserved =
      estimate_static_reservation_by_tile(builder.graph.schedule, {}, policy, {}, fake_steps(calls));
  ASSERT_EQ(reserved.size(), 1472u);
  // plan_exchange runs exactly once per tile.
  EXPECT_EQ(calls.load(), 1472);
  // Plans 0x58000..0x58000 touch nothing; code 0x5c000.. and support 0x64000..
  EXPECT_EQ(reserved[0], 0x8000u);
  // Tile 3 carries the copy_u64 command yet reserves the same 0x8000 as the idle tile 0.
  EXPECT_EQ(reserved[3], 0x8000u);
  // 0x58000..0x60010 adds the elements at 0x58000 and 0x60000 (0x64000 already counts).
  EXPECT_EQ(reserved[7], 0x10000u);
  // The summary event is logged once per call, not once per tile.
  EXPECT_EQ(capture.find("measured representative static runtime components").size(), 1u);
}

TEST(StaticReservationEstimate, RefusesPartialTopologiesAndPassesPolicyErrors) {
  std::atomic<int> calls{0};
  packager_test::GraphBuilder small(16);
  const auto policy = ipu_compiler::MemoryPolicy::contiguous(0x58000, 0x80000);
  // A 16-tile schedule fails before any tile step runs, as the zero call count shows.
  EXPECT_EQ(error_text<RuntimeError>([&] {
              estimate_static_reservation_by_tile(small.graph.schedule, {}, policy, {}, fake_steps(calls));
            }),
            "static reservation preflight requires the complete tile topology");
  EXPECT_EQ(calls.load(), 0);

  packager_test::GraphBuilder full(1472);
  // A policy with an empty range raises CompileError, again before plan_exchange is reached.
  const auto empty_policy = ipu_compiler::MemoryPolicy::contiguous(0x80000, 0x80000);
  EXPECT_THROW(
      estimate_static_reservation_by_tile(full.graph.schedule, {}, empty_policy, {}, fake_steps(calls)),
      ipu_compiler::CompileError);
  EXPECT_EQ(calls.load(), 0);
}

TEST(StaticReservationEstimate, FirstTileErrorEndsTheCall) {
  packager_test::GraphBuilder builder(1472);
  const auto policy = ipu_compiler::MemoryPolicy::contiguous(0x58000, 0x80000);
  std::atomic<int> calls{0};
  StaticReservationTileSteps steps = fake_steps(calls);
  // Only tile 100's placement fails, and its formatted message leaves the estimator unchanged.
  steps.place = [](std::uint16_t tile, std::span<const std::uint32_t>, std::span<const DeviceObject>,
                   std::span<const std::string>, std::span<const AddressRange>) -> ReservationCodePlacement {
    if (tile == 100) fail("support image for tile {} has no segments", tile);
    return {};
  };
  EXPECT_EQ(error_text<RuntimeError>(
                [&] { estimate_static_reservation_by_tile(builder.graph.schedule, {}, policy, {}, steps); }),
            "support image for tile 100 has no segments");
}

// The packager's own steps: real exchange planning, and the stand-in static
// runtime and kernel linked beside the generated code on every tile.
TEST(StaticReservationEstimate, PackagerStepsLinkTheSupportImageOnEveryTile) {
  packager_test::GraphBuilder builder(1472);
  builder.home(1, 3, 0x90000, 64);
  builder.compute({packager_test::command("copy_u64", 3, {1}, 1)});
  const auto policy = ipu_compiler::MemoryPolicy::contiguous(0x4c000, 0x80000);
  // The support image is linked from the static runtime object plus one kernel object per named
  // kernel.
  std::vector<DeviceObject> objects{stand_in_sdk::static_runtime_object()};
  const std::vector<std::string> kernels{"copy_u64"};
  for (auto& object : stand_in_sdk::kernel_objects(kernels)) objects.push_back(std::move(object));
  log::ScopedCapture capture;
  const std::vector<std::uint64_t> reserved =
      estimate_static_reservation_by_tile(builder.graph.schedule, objects, policy, {});
  ASSERT_EQ(reserved.size(), 1472u);
  for (std::size_t tile = 0; tile < reserved.size(); ++tile) {
    // At least the element the support image starts in is taken.
    EXPECT_GE(reserved[tile], 0x4000u) << tile;
    // Every tile's reservation is a whole multiple of 0x4000 bytes.
    EXPECT_EQ(reserved[tile] % 0x4000u, 0u) << tile;
  }
  EXPECT_EQ(capture.find("measured representative static runtime components").size(), 1u);

  // A kernel without its object cannot be linked: the link error passes through.
  const std::vector<DeviceObject> runtime_only{stand_in_sdk::static_runtime_object()};
  EXPECT_THROW(estimate_static_reservation_by_tile(builder.graph.schedule, runtime_only, policy, {}),
               ipu_common::Error);
}

}  // namespace
}  // namespace ipu_runtime
