/*
 * Tests validate_allocations on small schedules built from fixture records, checking either that
 * validation passes or the exact memory-error text. The cases fix an order of checks: each record
 * is checked on its own first, including alias backing, and only then does a per-tile sweep look
 * for overlapping live records. Live phase ranges and byte ranges are half-open, and a record
 * whose live_from is not below live_until takes no part in either check. The open end prints as
 * 18446744073709551615. An overlap message names the record that starts later first and reports
 * the lowest tile with an overlap.
 */
#include "ipu_compiler/lifetime/allocation_validation.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "fixtures.hpp"

namespace ipu_compiler {
namespace {

using namespace lifetime_test;

// nullopt: the schedule passes; otherwise the expected display text.
void expect_validation(const Schedule& schedule, std::optional<std::string> message, const char* name) {
  // SCOPED_TRACE tags every failure inside with the case name, because the table loops all share
  // this one call site.
  SCOPED_TRACE(name);
  // An empty optional means the schedule must validate. Any string is the exact text that
  // expect_memory_error compares against.
  if (!message) {
    EXPECT_NO_THROW(validate_allocations(schedule));
  } else {
    expect_memory_error([&] { validate_allocations(schedule); }, *message);
  }
}

// Wraps the records in a 4-tile, 10-phase schedule of alternating exchange and compute phases, so
// tiles 0..3 are valid and each case only has to state its records.
Schedule with(std::initializer_list<AllocationRecord> list) {
  Schedule schedule = make_schedule(4, "ECECECECEC");
  // Records are pushed in list order, which some cases rely on, for example an alias pushed ahead
  // of its source.
  for (const AllocationRecord& record : list) push(schedule, record);
  return schedule;
}

TEST(ValidateAllocations, RecordChecks) {
  struct Case {
    const char* name;
    Schedule schedule;
    std::optional<std::string> message;
  };
  // 0xFFFFFF00 + 0x100 reaches 2^32 and fails even with the empty lifetime 3..3, while + 0xFF ends
  // at 0xFFFFFFFF and passes. A zero-byte record on tile 5 still fails the tile check. In the
  // sixth case tensors 1 and 2 overlap fully, yet tensor 3's tile 9 is what gets reported. In the
  // last case tensor 2 (3..3) and alias 3 (phases 5..2, source 99 with no record) are both empty,
  // so neither overlaps nor needs backing.
  const Case cases[] = {
      {"empty store", with({}), std::nullopt},
      {"zero-byte records on existing tiles",
       with({home(1, 0, 0x1000, 0, 0, kOpen), home(2, 3, 0x1000, 0, 0, kOpen)}), std::nullopt},
      {"tile check before the zero-size skip", with({home(7, 5, 0x1000, 0, 0, kOpen)}),
       "SRAM allocation failed: tensor 7 is allocated on tile 5, outside the 4-tile schedule"},
      {"end of exactly 2^32 with an empty lifetime", with({home(8, 2, 0xFFFFFF00, 0x100, 3, 3)}),
       "SRAM allocation failed: tensor 8 allocation address overflows on tile 2"},
      {"end of 2^32 - 1", with({home(8, 2, 0xFFFFFF00, 0xFF, 0, kOpen)}), std::nullopt},
      {"record pass before overlap sweep",
       with({home(1, 0, 0x1000, 0x100, 0, 4), home(2, 0, 0x1000, 0x100, 0, 4), home(3, 9, 0, 4, 0, 1)}),
       "SRAM allocation failed: tensor 3 is allocated on tile 9, outside the 4-tile schedule"},
      {"empty lifetime ignored",
       with({home(1, 0, 0x1000, 0x100, 0, 4), home(2, 0, 0x1000, 0x100, 3, 3),
             alias(3, 99, 0, 0x1000, 4, 5, 2)}),
       std::nullopt},
  };
  for (const Case& c : cases) expect_validation(c.schedule, c.message, c.name);
}

// 0..4 and 4..9 share no phase, and 0x1000 + 0x100 ends exactly where 0x1100 starts, so neither
// pair meets. One shared byte is enough to fail: 0x1000 + 0x81 = 0x1081 runs one byte into 0x1080.
TEST(ValidateAllocations, Overlaps) {
  struct Case {
    const char* name;
    Schedule schedule;
    std::optional<std::string> message;
  };
  // Staging records clash with home records like any other live record, and their kind prints as
  // ExchangeStaging { phase: N }. Tensor 3 at phases 9..10 still meets tensor 1 because tensor 1's
  // end is open. In the last case the tile 3 pair is pushed first, but the tile 1 pair is the one
  // reported.
  const Case cases[] = {
      {"consecutive lifetimes", with({home(1, 0, 0x1000, 0x100, 0, 4), home(2, 0, 0x1000, 0x100, 4, 9)}),
       std::nullopt},
      {"later start is named first", with({home(1, 0, 0x1000, 0x100, 0, 4), home(2, 0, 0x1000, 0x100, 3, 9)}),
       "SRAM allocation failed: live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 0: "
       "0x1000..0x1100 at phases 3..9 and 0x1000..0x1100 at phases 0..4"},
      {"touching addresses", with({home(1, 1, 0x1000, 0x100, 0, kOpen), home(2, 1, 0x1100, 0x10, 0, kOpen)}),
       std::nullopt},
      {"upper neighbour overlaps",
       with({home(1, 1, 0x1080, 0x100, 0, kOpen), home(2, 1, 0x1000, 0x81, 2, 3)}),
       "SRAM allocation failed: live tensors 2 (Home; ) and 1 (Home; ) overlap on tile 1: "
       "0x1000..0x1081 at phases 2..3 and 0x1080..0x1180 at phases 0..18446744073709551615"},
      {"staging against home", with({home(1, 2, 0x50000, 0x40, 1, 6), staging(2, 4, 2, 0x50020, 0x20, 4, 5)}),
       "SRAM allocation failed: live tensors 2 (ExchangeStaging { phase: 4 }; ) and 1 (Home; ) "
       "overlap on tile 2: 0x50020..0x50040 at phases 4..5 and 0x50000..0x50040 at phases 1..6"},
      {"open ends stay live",
       with({home(1, 3, 0x2000, 0x100, 0, kOpen), home(2, 3, 0x3000, 0x100, 1, 2),
             home(3, 3, 0x20F0, 0x20, 9, 10)}),
       "SRAM allocation failed: live tensors 3 (Home; ) and 1 (Home; ) overlap on tile 3: "
       "0x20f0..0x2110 at phases 9..10 and 0x2000..0x2100 at phases 0..18446744073709551615"},
      {"other tiles do not meet",
       with({home(1, 0, 0x1000, 0x100, 0, kOpen), home(2, 1, 0x1000, 0x100, 0, kOpen)}), std::nullopt},
      {"the lowest tile's overlap is named, whatever the store order",
       with({home(5, 3, 0x1000, 0x100, 0, 4), home(6, 3, 0x1000, 0x100, 1, 4), home(7, 1, 0x2000, 0x100, 2, 4),
             home(8, 1, 0x2080, 0x100, 3, 4)}),
       "SRAM allocation failed: live tensors 8 (Home; ) and 7 (Home; ) overlap on tile 1: "
       "0x2080..0x2180 at phases 3..4 and 0x2000..0x2100 at phases 2..4"},
  };
  for (const Case& c : cases) expect_validation(c.schedule, c.message, c.name);
}

// Each tensor's label lists up to three commands that read or write it, formatted
// phase:kernel:family, in phase order and then command order.
TEST(ValidateAllocations, OverlapMessageListsUses) {
  Schedule schedule = with({home(1, 0, 0x1000, 0x100, 0, kOpen), home(2, 0, 0x10F0, 0x100, 5, 6)});
  // Tensor 1 is used by four commands; the message lists the first three.
  auto& ps = mutable_phases(schedule);
  // Replaces compute phases 1 and 3, keeping their operation numbers. k_a reads tensor 1 and k_b
  // writes it.
  ps[1] = compute_phase(1, {command("k_a", "fam-a", {}, {}, 0, 8, {tid(1)}, tid(9)),
                            command("k_b", "fam-b", {}, {}, 0, 8, {tid(9)}, tid(1))});
  // k_c touches neither tensor. k_d reads tensor 1 and writes tensor 2, so outputs count as uses.
  // k_e is tensor 1's fourth use and is left out of the message.
  ps[3] = compute_phase(3, {command("k_c", "", {}, {}, 0, 8, {tid(7)}, tid(8)),
                            command("k_d", "fam-d", {}, {}, 0, 8, {tid(7), tid(1)}, tid(2)),
                            command("k_e", "fam-e", {}, {}, 0, 8, {tid(1)}, tid(3))});
  // Tensor 2 starts at phase 5 and tensor 1 at phase 0, so tensor 2 is named first. 0x10F0..0x11F0
  // overlaps 0x1000..0x1100 by 0x10 bytes.
  expect_memory_error([&] { validate_allocations(schedule); },
                      "SRAM allocation failed: live tensors 2 (Home; 3:k_d:fam-d) and 1 (Home; "
                      "1:k_a:fam-a, 1:k_b:fam-b, 3:k_d:fam-d) overlap on tile 0: "
                      "0x10f0..0x11f0 at phases 5..6 and 0x1000..0x1100 at phases "
                      "0..18446744073709551615");
}

// The schedule has no phases, yet validation passes with lifetimes up to phase 59, so this check
// does not hold live ranges against the phase list.
TEST(ValidateAllocations, LongEventListsAreSortedToo) {
  // 30 lifetimes at one address with one-phase gaps, pushed latest first,
  // then a record that bridges a gap.
  Schedule schedule = make_schedule(4, "");
  for (std::uint64_t t = 0; t < 30; ++t) {
    // For t = 0 this is tensor 100 at phases 58..59, down to tensor 71 at phases 0..1 for t = 29.
    // Each lifetime ends one phase before the next one starts, so no two share a phase.
    push(schedule, home(100 - t, 2, 0x1000, 0x40, 2 * (29 - t), 2 * (29 - t) + 1));
  }
  expect_validation(schedule, std::nullopt, "gaps");
  // Tensor 1 at phases 25..27 spans 0x1020..0x1060. It meets only the lifetime 26..27 (t = 16,
  // tensor 84), because 24..25 ends at tensor 1's start phase. Tensor 84 starts later, so it is
  // named first.
  push(schedule, home(1, 2, 0x1020, 0x40, 25, 27));
  expect_validation(schedule,
                    "SRAM allocation failed: live tensors 84 (Home; ) and 1 (Home; ) overlap on "
                    "tile 2: 0x1000..0x1040 at phases 26..27 and 0x1020..0x1060 at phases 25..27",
                    "bridge");
}

// An alias is backed only when its byte range and live phases fit inside a record of its direct
// source on the same tile. The failure text lists the source's records on that tile as local, and
// all of its records, prefixed with their tile, as global.
TEST(ValidateAllocations, Aliases) {
  struct Case {
    const char* name;
    Schedule schedule;
    std::optional<std::string> message;
  };
  // An alias may come before its source in the store, and one alias may back another. Backing is
  // not followed down the chain: alias 1 covers only phases 0..3, so alias 2 at 2..5 fails even
  // though tensor 5 is open-ended. 0x10C0 + 0x41 = 0x1101 runs one byte past the source's 0x1100.
  // A backed alias is left out of the overlap sweep. In the last case the missing source 4 is
  // reported ahead of the overlap between tensors 1 and 3.
  const Case cases[] = {
      {"backed by a live source", with({home(1, 0, 0x1000, 0x100, 0, 6), alias(2, 1, 0, 0x1040, 0x40, 2, 5)}),
       std::nullopt},
      {"backed by a later record and by an alias of the source",
       with({alias(2, 1, 0, 0x1040, 0x40, 2, 5), alias(1, 5, 0, 0x1000, 0x100, 0, 6),
             home(5, 0, 0x1000, 0x100, 0, kOpen)}),
       std::nullopt},
      {"outlives its source", with({home(1, 0, 0x1000, 0x100, 0, 6), alias(2, 1, 0, 0x1040, 0x40, 2, 7)}),
       "SRAM allocation failed: tensor 2 alias 0x1040..0x1080@2..7 on tile 0 is not backed by "
       "source tensor 1 (local: 0x1000..0x1100@0..6 Home; global: tile0:0x1000..0x1100@0..6 Home)"},
      {"source only on other tiles",
       with({home(1, 1, 0x1000, 0x100, 0, kOpen), staging(1, 3, 2, 0x50000, 0x100, 3, 4),
             alias(2, 1, 0, 0x1040, 0x40, 2, 5)}),
       "SRAM allocation failed: tensor 2 alias 0x1040..0x1080@2..5 on tile 0 is not backed by "
       "source tensor 1 (local: ; global: tile1:0x1000..0x1100@0..18446744073709551615 Home, "
       "tile2:0x50000..0x50100@3..4 ExchangeStaging { phase: 3 })"},
      {"a source that is itself an alias prints its kind with the tensor's debug form",
       with({alias(1, 5, 0, 0x1000, 0x100, 0, 3), home(5, 0, 0x1000, 0x100, 0, kOpen),
             alias(2, 1, 0, 0x1040, 0x40, 2, 5)}),
       "SRAM allocation failed: tensor 2 alias 0x1040..0x1080@2..5 on tile 0 is not backed by "
       "source tensor 1 (local: 0x1000..0x1100@0..3 HomeAlias { source: TensorId(5) }; global: "
       "tile0:0x1000..0x1100@0..3 HomeAlias { source: TensorId(5) })"},
      {"sticks out of its source",
       with({home(1, 0, 0x1000, 0x100, 0, kOpen), alias(2, 1, 0, 0x10C0, 0x41, 2, 5)}),
       "SRAM allocation failed: tensor 2 alias 0x10c0..0x1101@2..5 on tile 0 is not backed by "
       "source tensor 1 (local: 0x1000..0x1100@0..18446744073709551615 Home; global: "
       "tile0:0x1000..0x1100@0..18446744073709551615 Home)"},
      {"backed alias takes no part in the overlap sweep",
       with({home(1, 0, 0x1000, 0x100, 0, kOpen), alias(2, 1, 0, 0x1000, 0x100, 0, kOpen),
             home(3, 0, 0x2000, 0x100, 0, kOpen), alias(4, 3, 0, 0x2000, 0x10, 1, 2)}),
       std::nullopt},
      {"alias record pass before overlap of earlier records",
       with({home(1, 0, 0x1000, 0x100, 0, kOpen), home(3, 0, 0x1000, 0x100, 0, kOpen),
             alias(2, 4, 0, 0x1000, 0x10, 0, 1)}),
       "SRAM allocation failed: tensor 2 alias 0x1000..0x1010@0..1 on tile 0 is not backed by "
       "source tensor 4 (local: ; global: )"},
  };
  for (const Case& c : cases) expect_validation(c.schedule, c.message, c.name);
}

}  // namespace
}  // namespace ipu_compiler
