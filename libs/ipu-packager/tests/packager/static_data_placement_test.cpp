// Static data placement on one tile: host plan ranges and the runtime area
// packed away from code, tensors and the interleaved element, every address
// the host plans hold rewritten, template tables placed (absent ones at
// 0x4c000), the fixed and immovable fallbacks and the relocation error.
#include <gtest/gtest.h>

#include "graph_fixture.hpp"
#include "packager/packaging_attempt_static_data.hpp"
#include "packager_fixture.hpp"
#include "static_codegen/template_layout.hpp"

namespace ipu_runtime {
namespace {

namespace sc = static_codegen;
using packager_test::error_text;

constexpr AddressRange kCode{0x5c000, 0x60000};

// One tile: exchange plans up to 0x58040, host plans after them (idle
// program, one packet block, one run table), code in 0x5c000..0x60000 and a
// tensor over all memory above the interleaved element.
PlacedAttempt one_tile() {
  PlacedAttempt attempt{.topology = packager_test::c600()};
  attempt.programs.resize(1);
  TileExchangePlans plans;
  plans.plan_end = 0x58040;
  sc::StaticTemplatePlan plan;
  plan.name = "layer";
  plan.records = {{sc::StaticTemplateRecordWord::value(1), sc::StaticTemplateRecordWord::value(2)}};
  plan.transition_patches = sc::template_transitions(plan.records, false);
  sc::lay_out_template_tables(plan, 0x58040);
  plans.template_plans = {plan};
  attempt.exchange_plans = {plans};
  TileHostPlans host;
  host.idle_program_address = 0x58040;
  host.program_ranges = {{0x58040, 0x5804c}};
  host.data_ranges = {{0x58050, 0x58060}, {0x58060, 0x5806c}};
  host.program_addresses = {0x58040, 0x58040};
  host.packet_copies = {{1, 0x58050, 0x50008, 4}, {}};
  host.run_references = {{1, 0x58060}, {}};
  host.plan_end = 0x5806c;
  attempt.host.tiles = {host};
  attempt.footprints = {{{0x88000, 0xe7bb0}}};
  attempt.fixed = {{}};
  attempt.immovable = {{}};
  attempt.executable_elements = {{kCode}};
  attempt.host_pools = {std::nullopt};
  return attempt;
}

bool clear_of(const AddressRange& range, std::span<const AddressRange> others) {
  return std::none_of(others.begin(), others.end(),
                      [&](const AddressRange& other) { return other.overlaps(range); });
}

TEST(StaticDataPlacement, RelocatesHostPlansAndTemplateTablesClearOfCodeAndTensors) {
  PlacedAttempt attempt = one_tile();
  const std::vector<TileStaticData> data = place_static_data(attempt);
  ASSERT_EQ(data.size(), 1u);
  const TileHostPlans& host = attempt.host.tiles[0];
  EXPECT_EQ(host.program_addresses[0], host.program_ranges[0].start);
  EXPECT_EQ(host.program_addresses[1], host.program_ranges[0].start);
  EXPECT_EQ(host.idle_program_address, host.program_ranges[0].start);
  EXPECT_EQ(host.packet_copies[0].source, host.data_ranges[0].start);
  EXPECT_EQ(host.packet_copies[1], HostPacketCopy{});
  EXPECT_EQ(host.run_references[0].address, host.data_ranges[1].start);
  EXPECT_EQ(host.data_ranges[1].end - host.data_ranges[1].start, 12u);
  EXPECT_EQ(data[0].runtime_base % 8, 0u);
  EXPECT_EQ(host.plan_end, std::max({data[0].runtime_base + 0x6e0, host.program_ranges[0].end,
                                     host.data_ranges[0].end, host.data_ranges[1].end}));
  const AddressRanges forbidden{kCode, {0x58000, 0x60000}, {0x80000, 0xe7bb0}};
  for (const AddressRange& placed : data[0].placed) EXPECT_TRUE(clear_of(placed, forbidden));

  const sc::StaticTemplatePlan& plan = attempt.exchange_plans[0].template_plans[0];
  // One instance: no patch table, no shared values.
  EXPECT_EQ(plan.patch_table_address, kAbsentTemplateTable);
  EXPECT_EQ(plan.shared_table_address, kAbsentTemplateTable);
  EXPECT_NE(plan.first_segment_addresses.at(0), kAbsentTemplateTable);
  EXPECT_NE(plan.second_segment_addresses.at(0), kAbsentTemplateTable);
  // The static runtime covers the plan area and the top of SRAM.
  EXPECT_FALSE(clear_of({0x58000, 0x58040}, data[0].static_runtime));
  EXPECT_FALSE(clear_of({0xe7bb0, 0xe8000}, data[0].static_runtime));
  EXPECT_EQ(data[0].relocation.size(), 3u);
}

TEST(StaticDataPlacement, FallsBackToFixedThenImmovableRanges) {
  // Every free byte holds some tensor; only the fixed ones leave room.
  // (Tensors in the interleaved element count in every try.)
  PlacedAttempt attempt = one_tile();
  attempt.footprints = {{{0x4c000, 0x78000}, {0x78000, 0xe7bb0}}};
  attempt.fixed = {{{0x4c000, 0x70000}}};
  attempt.immovable = {{}};
  std::vector<TileStaticData> data = place_static_data(attempt);
  EXPECT_GE(data[0].runtime_base, 0x70000u);
  EXPECT_LT(data[0].runtime_base, 0x78000u);

  attempt = one_tile();
  attempt.footprints = attempt.fixed = {{{0x4c000, 0x78000}, {0x78000, 0xe7bb0}}};
  attempt.immovable = {{{0x4c000, 0x74000}}};
  data = place_static_data(attempt);
  EXPECT_GE(data[0].runtime_base, 0x74000u);

  attempt = one_tile();
  attempt.footprints = attempt.fixed = attempt.immovable = {{{0x4c000, 0xe7bb0}}};
  EXPECT_NE(error_text<RuntimeError>([&] { place_static_data(attempt); }).find("non-interleaved static data"),
            std::string::npos);
}

TEST(StaticDataPlacement, AnAddressNoRangeStartsAtHasNoRelocation) {
  PlacedAttempt attempt = one_tile();
  attempt.host.tiles[0].packet_copies[0].source = 0x58054;
  EXPECT_EQ(error_text<RuntimeError>([&] { place_static_data(attempt); }),
            "missing relocation for static object 0x58054");
}

}  // namespace
}  // namespace ipu_runtime
