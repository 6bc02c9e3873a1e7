// The orders in which the colouring strategies place one tile's candidates.
#include "ipu_runtime/packager/colouring_strategy.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "packager/compaction_context.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::AllocationRecord;
using S = OfflineSramColoringStrategy;

// Checks how compaction::strategy_order ranks five fixed records on one tile under each offline
// coloring strategy, and that strategy_name walks kOfflineSramColoringStrategies in its table
// order. order() packs the shared kRecords and one interleaving constraint into a compaction
// context and asks for the ranking of all five indices, so every expectation reads as a
// permutation of record positions.
constexpr std::uint64_t kOpen = ipu_compiler::kOpenEnd;

AllocationRecord record(std::uint64_t tensor, std::uint32_t bytes, std::uint64_t from, std::uint64_t until) {
  return AllocationRecord{
      .tensor = ipu_compiler::TensorId{tensor}, .bytes = bytes, .live_from = from, .live_until = until};
}

// 0: small resident; 1: large transient from 5; 2: small transient from 1;
// 3: medium resident; 4: small transient from 3 that must be interleaved.
const std::vector<AllocationRecord> kRecords = {record(10, 0x100, 0, kOpen), record(11, 0x4000, 5, 9),
                                                record(12, 0x200, 1, 9), record(13, 0x1000, 0, kOpen),
                                                record(14, 0x100, 3, 9)};

// The context keeps only a pointer to the constraints, which live in a function-level static;
// index 4 is the record that must be interleaved.
std::vector<std::size_t> order(S strategy) {
  static const RelocationMemoryConstraints constraints{.required_interleaved = {4}};
  compaction::Context context;
  context.records = kRecords;
  context.constraints = &constraints;
  return compaction::strategy_order(context, strategy, {0, 1, 2, 3, 4});
}

TEST(ColoringStrategy, OrdersCandidatesByClassLifetimeAndSize) {
  // Residents first (largest first), then interleaved, then transients by live_from.
  EXPECT_EQ(order(S::ResidentLifetimeFirst), (std::vector<std::size_t>{3, 0, 4, 2, 1}));
  // Interleaved 4 first, then transients by size (1 at 0x4000 before 2 at 0x200), then residents
  // by size (3 at 0x1000 before 0 at 0x100).
  EXPECT_EQ(order(S::TransientSizeFirst), (std::vector<std::size_t>{4, 1, 2, 3, 0}));
  // Like ResidentLifetimeFirst, but transients go by size, so 1 precedes 2.
  EXPECT_EQ(order(S::ResidentSizeFirst), (std::vector<std::size_t>{3, 0, 4, 1, 2}));
  // After 4, class no longer matters and size alone ranks: 1 (0x4000), 3 (0x1000), 2 (0x200), 0
  // (0x100).
  EXPECT_EQ(order(S::GlobalSizeFirst), (std::vector<std::size_t>{4, 1, 3, 2, 0}));
  // Transients go by live_from: 2 starts at 1, 1 at 5.
  EXPECT_EQ(order(S::TransientLifetimeFirst), (std::vector<std::size_t>{4, 2, 1, 3, 0}));
}

TEST(ColoringStrategy, NamesFollowTheTableOrder) {
  std::vector<std::string_view> names;
  for (const S s : kOfflineSramColoringStrategies) names.push_back(strategy_name(s));
  EXPECT_EQ(names, (std::vector<std::string_view>{
                       "ResidentLifetimeFirst", "TransientSizeFirst", "ResidentSizeFirst", "GlobalSizeFirst",
                       "GlobalBestFit", "TransientLifetimeFirst", "TransientBestFit", "ResidentBestFit"}));
}

}  // namespace
}  // namespace ipu_runtime
