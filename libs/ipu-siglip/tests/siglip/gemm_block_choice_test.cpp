#include "ipu_runtime/siglip/gemm_block_choice.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::siglip {
namespace {

using ipu_compiler::GemmDataType;
using ipu_compiler::GemmRowBlockCost;

constexpr GemmDataTypeWord kF16{};
constexpr GemmDataTypeWord kF8Weights{GemmDataType::F16F8Weights, -3, 0};

struct WidthCase {
  const char* what;
  std::uint16_t rows, row_block, inner_block, columns, tiles;
  GemmDataTypeWord type;
  std::uint16_t requested;
  std::uint16_t expected;
};

class OutputWidth : public testing::TestWithParam<WidthCase> {};

TEST_P(OutputWidth, ChoosesTheExpectedWidth) {
  const auto& c = GetParam();
  EXPECT_EQ(choose_gemm_output_block_columns(c.rows, c.row_block, c.inner_block, c.columns, c.tiles, c.type,
                                             c.requested),
            c.expected)
      << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputWidth,
    testing::Values(
        // 64: 16 jobs in 4 waves; 32: 8 waves; 128: 8 jobs in 2 waves, balanced.
        WidthCase{"fewer waves at 128", 64, 16, 64, 256, 4, kF16, 0, 128},
        // 128 x 128 x 2 bytes exceed one weight transfer.
        WidthCase{"128 does not fit the transfer", 64, 16, 128, 256, 4, kF16, 0, 64},
        // One byte per FP8 weight element lets 128 fit again.
        WidthCase{"FP8 weights fit 128", 64, 16, 128, 256, 4, kF8Weights, 0, 128},
        // 64: 4 jobs in 1 wave, unbalanced; 32: 8 jobs in 1 wave, balanced.
        WidthCase{"unbalanced baseline takes 32", 32, 16, 64, 128, 8, kF16, 0, 32},
        // Nothing balanced: 64 stays although it is unbalanced itself.
        WidthCase{"nothing balanced keeps 64", 16, 16, 64, 128, 8, kF16, 0, 64},
        // Balanced 64 (8 jobs in 1 wave on 8 tiles); 32 needs 2 waves, 128 is unbalanced.
        WidthCase{"balanced baseline stays", 32, 16, 64, 256, 8, kF16, 0, 64},
        WidthCase{"requested width is taken", 64, 16, 64, 256, 4, kF16, 32, 32},
        WidthCase{"requested 128 with FP8 weights", 64, 16, 128, 256, 4, kF8Weights, 128, 128}),
    [](const auto& info) {
      std::string name = info.param.what;
      for (auto& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

std::string width_error(std::uint16_t inner_block, std::uint16_t columns, std::uint16_t requested) {
  try {
    choose_gemm_output_block_columns(64, 16, inner_block, columns, 4, kF16, requested);
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.kind(), RuntimeError::Kind::Message);
    return e.what();
  }
  return "no error";
}

TEST(OutputWidth, RejectsUnsupportedRequestsAndColumnsOffTheBaseline) {
  const std::string suffix = ", and fit one weight transfer";
  EXPECT_EQ(width_error(64, 384, 96), "GEMM output block width 96 must be supported, divide 384" + suffix);
  EXPECT_EQ(width_error(64, 192, 128), "GEMM output block width 128 must be supported, divide 192" + suffix);
  EXPECT_EQ(width_error(128, 256, 128), "GEMM output block width 128 must be supported, divide 256" + suffix);
  EXPECT_EQ(width_error(64, 1100, 0), "GEMM output columns 1100 are not divisible by 64");
  // An inner block so wide that the transfer size overflows 32 bits is too large.
  EXPECT_EQ(width_error(65535, 256, 64), "GEMM output block width 64 must be supported, divide 256" + suffix);
}

TEST(SharedRowBlock, PicksTheCheapestCommonBlocking) {
  // 96 rows on 8 tiles; MLP up 64 -> 256 (inner block 64, width 64), MLP down
  // 256 -> 64 (inner block 64). Up candidates 12 .. 96 are all eligible.
  const auto score = [](std::uint16_t r) {
    return shared_gemm_row_block_score(96, r, 8, 64, 256, 64, 256, 64);
  };
  EXPECT_EQ(score(12), (GemmRowBlockCost{68, 5, 0}));
  EXPECT_EQ(score(14), (GemmRowBlockCost{76, 5, 5}));
  EXPECT_EQ(choose_shared_gemm_row_block(96, 8, 64, 64, 256, 64, kF16, 256, 64, 64, kF16), 12);
}

TEST(SharedRowBlock, NothingWhenTheDownGemmSharesNoBlockCount) {
  // A down inner block of 1024 FP16 columns leaves no down candidate (an A
  // block of 12 rows no longer fits one transfer), so no count is shared.
  EXPECT_EQ(choose_shared_gemm_row_block(96, 8, 64, 64, 256, 64, kF16, 1024, 1024, 64, kF16), std::nullopt);
}

}  // namespace
}  // namespace ipu_runtime::siglip
