// Read-only allocation index: record chains and operand address resolution.
#include <gtest/gtest.h>

#include "ipu_compiler/core/allocation_index.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "support/compile_error_text.hpp"

namespace ipu_compiler {
namespace {

// Every test record is 64 bytes; only kind, tensor, tile, address and lifetime vary.
AllocationRecord make(AllocationKind kind, std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                      std::uint64_t from, std::uint64_t until) {
  return AllocationRecord{kind, TensorId(tensor), tile, address, 64, from, until};
}

// Runs the call and returns the text of the Memory-kind CompileError it throws.
std::string memory_error_text(const std::function<void()>& call) {
  return test_support::error_text_of_kind(CompileError::Kind::Memory, call);
}

TEST(AllocationIndexTest, ChainsListRecordsInAscendingOrder) {
  // A largest tensor id of 4096 keeps the dense head table, while 4097 turns it off. The chains
  // must read the same either way.
  for (std::uint64_t big : {std::uint64_t{4096}, std::uint64_t{4097}}) {
    std::vector<AllocationRecord> records(1000, make(AllocationKind::home(), 1, 0, 0, 0, 1));
    // Ids cycle 1, 2, 3. Record 500 held id 3 (500 % 3 = 2) before the override, so tensor 2 keeps
    // all 333 records at indices 1, 4, ..., 997.
    for (std::size_t i = 0; i < records.size(); ++i) records[i].tensor = TensorId(i % 3 + 1);
    records[500].tensor = TensorId(big);
    const AllocationIndex index(records);
    EXPECT_EQ(index.uses_dense_heads(), big == 4096);
    std::vector<std::size_t> chain;
    // A chain starts at head and follows next until it reaches kNone.
    for (std::size_t i = index.head(TensorId(2)); i != AllocationIndex::kNone; i = index.next(i)) {
      chain.push_back(i);
    }
    ASSERT_EQ(chain.size(), 333u);
    EXPECT_TRUE(std::is_sorted(chain.begin(), chain.end()));
    EXPECT_EQ(index.head(TensorId(big)), 500u);
    // The large id occurs once, so its chain ends after record 500. Id 7 never occurs.
    EXPECT_EQ(index.next(500), AllocationIndex::kNone);
    EXPECT_EQ(index.head(TensorId(7)), AllocationIndex::kNone);
  }
  const AllocationIndex empty(std::span<const AllocationRecord>{});
  EXPECT_FALSE(empty.uses_dense_heads());
  EXPECT_EQ(empty.head(TensorId(1)), AllocationIndex::kNone);
}

TEST(AllocationIndexTest, LiveHomeAndLifetimes) {
  const auto alias = AllocationKind::home_alias(TensorId(9));
  // Tile 1 has a home for 0..4, two aliases at 0x61000 that overlap from 6 to 8, a staging record
  // that home lookups skip, and a late alias at 0x62000 for 10..12. Tile 2 has one open home.
  const std::vector<AllocationRecord> records{
      make(AllocationKind::home(), 5, 1, 0x60000, 0, 4),
      make(alias, 5, 1, 0x61000, 4, 8),
      make(alias, 5, 1, 0x61000, 6, kOpenEnd),
      make(AllocationKind::exchange_staging(3), 5, 1, 0x50000, 3, 5),
      make(AllocationKind::home(), 5, 2, 0x70000, 0, kOpenEnd),
      make(alias, 5, 1, 0x62000, 10, 12),
  };
  const AllocationIndex index(records);
  EXPECT_EQ(index.live_home(TensorId(5), 1, 3), &records[0]);
  // At phase 7, records 1 and 2 are both live at one address, so this is not treated as a
  // conflict.
  EXPECT_EQ(index.live_home(TensorId(5), 1, 7), &records[1]);  // same address: first wins
  // Record 1 ended at 8, which leaves only the open alias.
  EXPECT_EQ(index.live_home(TensorId(5), 1, 9), &records[2]);
  EXPECT_EQ(index.live_home(TensorId(5), 3, 0), nullptr);
  // At phase 11 the open alias and the 10..12 alias differ in address, so the lookup throws
  // instead of choosing one.
  EXPECT_EQ(memory_error_text([&] { index.live_home(TensorId(5), 1, 11); }),
            "SRAM allocation failed: tensor 5 has ambiguous live home addresses on tile 1 at "
            "phase 11: 0x61000 and 0x62000");
  // Lists only tile 1's home and alias records, in record order, as address/from..until/kind.
  // kOpenEnd prints as 2^64 - 1.
  EXPECT_EQ(index.home_lifetimes(TensorId(5), 1),
            "0x60000/0..4/Home,"
            "0x61000/4..8/HomeAlias { source: TensorId(9) },"
            "0x61000/6..18446744073709551615/HomeAlias { source: TensorId(9) },"
            "0x62000/10..12/HomeAlias { source: TensorId(9) }");
  EXPECT_EQ(index.home_lifetimes(TensorId(6), 1), "none");
  // An open-ended home answers for any later phase.
  EXPECT_EQ(index.home_address_at(TensorId(5), 2, 100), 0x70000u);
  // The missing-home error reuses the lifetimes text, which here is none.
  EXPECT_EQ(memory_error_text([&] { index.home_address_at(TensorId(5), 3, 2); }),
            "SRAM allocation failed: missing live home allocation for tensor 5 on tile 3 at "
            "phase 2; homes: none");
  EXPECT_EQ(memory_error_text([&] { index.home_address_at(TensorId(5), 1, 11); }),
            "SRAM allocation failed: tensor 5 has ambiguous live home addresses on tile 1 at "
            "phase 11: 0x61000 and 0x62000");
}

TEST(AllocationIndexTest, ComputeInputAddressPrefersStagingAfterItsExchangePhase) {
  const std::vector<AllocationRecord> records{
      make(AllocationKind::home(), 4, 0, 0x60000, 0, kOpenEnd),
      make(AllocationKind::exchange_staging(6), 4, 0, 0x50000, 6, 7),
      make(AllocationKind::exchange_staging(9), 4, 0, 0x50100, 9, 10),
  };
  // A staging record is preferred from the phase after its from phase through its live_until:
  // phase 7 for the first record, 10 for the second. Other phases fall back to the home.
  const AllocationIndex index(records);
  EXPECT_EQ(index.compute_input_address(TensorId(4), 0, 6), 0x60000u);  // filled in phase 6
  EXPECT_EQ(index.compute_input_address(TensorId(4), 0, 7), 0x50000u);  // read up to live_until
  // Phase 8 lies past the first staging window and before the second.
  EXPECT_EQ(index.compute_input_address(TensorId(4), 0, 8), 0x60000u);
  EXPECT_EQ(index.compute_input_address(TensorId(4), 0, 10), 0x50100u);
  // Tile 1 holds no record of tensor 4, so even the home fallback fails.
  EXPECT_EQ(memory_error_text([&] { index.compute_input_address(TensorId(4), 1, 7); }),
            "SRAM allocation failed: missing live home allocation for tensor 4 on tile 1 at "
            "phase 7; homes: none");
}

}  // namespace
}  // namespace ipu_compiler
