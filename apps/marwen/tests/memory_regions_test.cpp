/*
 * Tests `memory_region_order`, which reads a comma-separated list of IPU21 SRAM region names from
 * a named variable. It trims each piece, keeps repeats and order, returns the given default when
 * the variable is unset or not UTF-8, and stops on empty or unknown pieces. Tests
 * `encoder_memory_policy`, which reads the resident order first, then the transient order, and
 * builds `MemoryPolicy::ipu21` from them.
 */
#include "marwen/memory_regions.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipu_compiler/core/compile_error.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

using E = ipu_compiler::Ipu21SramElement;
using test::env;
using test::stop_text;

// The third case shows that tabs and the UTF-8 non-breaking space are trimmed as well as ASCII
// spaces.
TEST(RegionOrder, NamesTrimmedAndKeptInOrder) {
  const struct {
    const char* text;
    RegionOrder order;
  } cases[] = {
      {"interleaved", {E::Interleaved}},
      {"ordinary-low,ordinary-high", {E::OrdinaryLow, E::OrdinaryHigh}},
      {" ordinary-high ,\tinterleaved\xc2\xa0, ordinary-low",
       {E::OrdinaryHigh, E::Interleaved, E::OrdinaryLow}},
      {"interleaved,interleaved", {E::Interleaved, E::Interleaved}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(memory_region_order(env({{"ORDER", c.text}}), "ORDER", {}), c.order) << c.text;
  }
  // An unset variable returns the default passed in, unchanged.
  EXPECT_EQ(memory_region_order(env(), "ORDER", default_transient_order()), default_transient_order());
  EXPECT_EQ(memory_region_order(env({{"ORDER", test::kNotUtf8}}), "ORDER", default_resident_order()),
            default_resident_order());
  EXPECT_EQ(default_resident_order(), (RegionOrder{E::OrdinaryHigh, E::OrdinaryLow, E::Interleaved}));
  EXPECT_EQ(default_transient_order(), (RegionOrder{E::OrdinaryLow, E::Interleaved, E::OrdinaryHigh}));
}

// An empty string, a trailing comma and a doubled comma each give an empty piece. Names are
// case-sensitive and need hyphens, not underscores.
TEST(RegionOrder, RefusesUnknownAndEmptyPieces) {
  const struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"", "invalid IPU21 SRAM region  in ORDER"},
      {"interleaved,", "invalid IPU21 SRAM region  in ORDER"},
      {"ordinary-low,,interleaved", "invalid IPU21 SRAM region  in ORDER"},
      {"Interleaved", "invalid IPU21 SRAM region Interleaved in ORDER"},
      {" ordinary_low ", "invalid IPU21 SRAM region ordinary_low in ORDER"},
  };
  for (const auto& c : cases) {
    // The message names the piece, the variable and the three valid names.
    EXPECT_EQ(stop_text([&] {
                memory_region_order(env({{"ORDER", c.text}}), "ORDER", {});
              }),
              std::string(c.message) +
                  "; expected a comma-separated list of ordinary-low, interleaved and ordinary-high")
        << c.text;
  }
}

TEST(EncoderMemoryPolicy, BuildsIpu21RegionsFromBothOrders) {
  // The expected policy is built with the same constants, so only the orders are under test.
  const auto policy = encoder_memory_policy(
      env({{"IPU_SIGLIP_RESIDENT_ORDER", "interleaved"}, {"IPU_SIGLIP_TRANSIENT_ORDER", "ordinary-high"}}));
  const auto expected =
      ipu_compiler::MemoryPolicy::ipu21(0x58000, 0xE7BB0, {E::Interleaved}, {E::OrdinaryHigh});
  EXPECT_EQ(policy.resident_regions, expected.resident_regions);
  EXPECT_EQ(policy.transient_regions, expected.transient_regions);
  const auto defaults = encoder_memory_policy(env());
  EXPECT_EQ(defaults.resident_regions.size(), 3u);
  // By default resident regions start with ordinary-high and transient regions with ordinary-low.
  EXPECT_EQ(defaults.resident_regions.front().start, 0x88000u);   // ordinary-high first
  EXPECT_EQ(defaults.transient_regions.front().start, 0x58000u);  // ordinary-low first
  // Repeats pass the order and are refused by the policy.
  EXPECT_THROW(encoder_memory_policy(env({{"IPU_SIGLIP_RESIDENT_ORDER", "interleaved,interleaved"}})),
               ipu_compiler::CompileError);
  // The resident order is read first: its failure wins.
  EXPECT_THAT(
      stop_text([] {
        encoder_memory_policy(env({{"IPU_SIGLIP_RESIDENT_ORDER", "x"}, {"IPU_SIGLIP_TRANSIENT_ORDER", "y"}}));
      }),
      testing::StartsWith("invalid IPU21 SRAM region x in IPU_SIGLIP_RESIDENT_ORDER;"));
}

}  // namespace
}  // namespace marwen
