/*
 * Exercises the checked arithmetic helpers, debug quoting, and the parallel helpers. For the
 * parallel loop it checks that results keep index order, that a thrown error stops the loop and is
 * rethrown, and that the error of the lowest failing index wins. The thread limit is set, read
 * back and then cleared.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "ipu_common/checked.hpp"
#include "ipu_common/error.hpp"
#include "ipu_common/parallel.hpp"

namespace ipu_common {
namespace {

TEST(Checked, DetectsOverflowAndNamesTheQuantity) {
  EXPECT_EQ(checked_add<std::uint32_t>(0xffff'fffeu, 1u), 0xffff'ffffu);
  EXPECT_FALSE(checked_add<std::uint32_t>(0xffff'ffffu, 1u));
  EXPECT_FALSE(checked_sub<std::uint32_t>(1u, 2u));
  // 2^32 times 2^32 is 2^64, one past the uint64 range.
  EXPECT_FALSE(checked_mul<std::uint64_t>(1ull << 32, 1ull << 32));
  EXPECT_EQ((checked_cast<std::uint16_t>(65535)), 65535);
  EXPECT_FALSE((checked_cast<std::uint16_t>(65536)));
  EXPECT_FALSE((checked_cast<std::uint16_t>(-1)));
  try {
    // value_or_overflow builds its exception through the callback, appending " overflow" to the
    // quantity name.
    value_or_overflow(checked_add<std::uint32_t>(0xffff'ffffu, 1u), "host binding size",
                      [](std::string m) { return std::runtime_error(m); });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "host binding size overflow");
  }
}

TEST(Checked, CeilDivRoundsUpWithoutOverflow) {
  EXPECT_EQ(ceil_div(0, 4), 0u);
  EXPECT_EQ(ceil_div(8, 4), 2u);
  EXPECT_EQ(ceil_div(9, 4), 3u);
  // Rounds UINT64_MAX / 2 up to 2^63 without computing n + d - 1, which would wrap.
  EXPECT_EQ(ceil_div(UINT64_MAX, 2), std::uint64_t{1} << 63);
}

TEST(DebugQuote, EscapesQuotesAndControlCharacters) {
  EXPECT_EQ(debug_quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

TEST(Parallel, MapKeepsIndexOrder) {
  auto out = parallel_map_ordered(1000, [](std::size_t i) { return i * 2; });
  ASSERT_EQ(out.size(), 1000u);
  for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i], i * 2);
  // A count of zero yields an empty vector and no calls.
  EXPECT_TRUE(parallel_map_ordered(0, [](std::size_t i) { return i; }).empty());
}

TEST(Parallel, FirstErrorStopsTheLoopAndIsRethrown) {
  std::atomic<std::size_t> calls{0};
  try {
    parallel_for_index(100000, [&](std::size_t i) {
      ++calls;
      if (i == 7) throw std::runtime_error("tile 7 failed");
    });
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "tile 7 failed");
  }
  // Fewer calls than indices shows that the remaining work is skipped once index 7 throws.
  EXPECT_LT(calls.load(), 100000u);
}

TEST(Parallel, ALaterFailureNeverHidesALowerOne) {
  // Index 0 holds its worker until the last index has failed; index 1, which
  // fails too, must still run and its error must win.
  constexpr std::size_t kCount = 4096;
  // The race is repeated over five rounds because scheduling differs from run to run.
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> last_failed{false};
    try {
      parallel_for_index(kCount, [&](std::size_t i) {
        if (i == kCount - 1) {
          last_failed = true;
          throw std::runtime_error("last failed");
        }
        if (i == 0) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
          while (!last_failed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let that failure land
        }
        if (i == 1) throw std::runtime_error("index 1 failed");
      });
      FAIL();
    } catch (const std::runtime_error& e) {
      // The last index fails first in time, but the lower index's error is the one rethrown.
      EXPECT_STREQ(e.what(), "index 1 failed");
    }
  }
}

TEST(Parallel, ThreadCountCanBeLimited) {
  set_thread_count(1);
  EXPECT_EQ(thread_count(), 1u);
  // Zero removes the limit, so the count falls back to TBB's default, which is at least one.
  set_thread_count(0);
  EXPECT_GE(thread_count(), 1u);
}

}  // namespace
}  // namespace ipu_common
