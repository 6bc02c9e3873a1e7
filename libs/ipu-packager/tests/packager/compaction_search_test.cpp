// The free-region search of compaction: scan directions, forbidden starts,
// first fit against best fit.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "packager/compaction_search.hpp"

namespace ipu_runtime::compaction {
namespace {

// Runs search_free_start over table cases on one 0x58000..0x60000 arena, scanned bottom-up or
// top-down. Starts land on 0x20 multiples, and a forbidden range bars starts, not covered bytes:
// below a forbidden 0x5fe00 the highest start is 0x5fde0, even though the placement then runs on
// to 0x5fee0. First fit takes the first gap in scan order and the first listed arena. Best fit
// takes the tightest gap, which is the exact 0x80 middle one in both directions.
TEST(CompactionSearch, FindsTheStartEachArenaDirectionAsks) {
  struct Case {
    const char* name;
    std::vector<SramRegion> arenas;
    AddressRanges occupied;
    AddressRanges forbidden;
    std::uint32_t footprint;
    bool best_fit;
    std::optional<std::uint32_t> expected;
  };
  // The third field picks the scan direction: false is bottom-up, true is top-down.
  const SramRegion up{0x58000, 0x60000, false};
  const SramRegion down{0x58000, 0x60000, true};
  const AddressRanges two_gaps{{0x58400, 0x58500}, {0x58580, 0x5ff00}};  // 0x400 low, 0x80 middle, 0x100 top
  const std::vector<Case> cases{
      {"bottom-up first fit", {up}, two_gaps, {}, 0x80, false, 0x58000},
      {"bottom-up best fit", {up}, two_gaps, {}, 0x80, true, 0x58500},
      {"top-down first fit", {down}, two_gaps, {}, 0x80, false, 0x5ff80},
      {"top-down best fit", {down}, two_gaps, {}, 0x80, true, 0x58500},
      {"top-down below a forbidden top", {down}, {}, {{0x5fe00, 0x60000}}, 0x100, false, 0x5fde0},
      {"bottom-up past a forbidden start", {up}, {}, {{0x58000, 0x58010}}, 0x100, false, 0x58020},
      {"unaligned arena start rounds up", {{0x58004, 0x60000, false}}, {}, {}, 0x20, false, 0x58020},
      {"first arena wins under first fit", {down, up}, {}, {}, 0x100, false, 0x5ff00},
      {"nothing fits", {up}, {{0x58000, 0x60000}}, {}, 0x20, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(search_free_start(SearchRequest{c.arenas, c.occupied, c.forbidden, c.footprint, c.best_fit}),
              c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace ipu_runtime::compaction
