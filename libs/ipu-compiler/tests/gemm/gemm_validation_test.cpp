// Planned GEMMs hold a consistent SRAM plan: every alias inside live storage
// of its source, no two live allocations of a tile overlapping.
#include <gtest/gtest.h>

#include "gemm_test_support.hpp"
#include "ipu_compiler/allocation_validation.hpp"

namespace ipu_compiler {
namespace {

using gemm_test::config;

TEST(GemmValidation, PlannedSchedulesPassAllocationValidation) {
  const std::vector<BlockedGemmConfig> requests = {
      // The vision tower's attention projection and MLP-sized products.
      config(729, 1152, 1152, 64, 64, 13, 1472),
      config(729, 1152, 4352, 64, 64, 13, 1472),
      config(729, 4352, 1152, 64, 64, 13, 1472, GemmDataType::F16F8Weights),
      config(729, 1152, 1152, 64, 64, 13, 1472, GemmDataType::F8F143),
      // Several waves with a partial last one, two-chunk stores, one tile.
      config(24, 288, 192, 64, 96, 12, 4),
      config(100, 32, 256, 128, 16, 100, 3),
      config(24, 32, 64, 32, 16, 12, 1),
      config(48, 64, 64, 64, 16, 24, 1, GemmDataType::F32),
  };
  for (const auto& request : requests) {
    const auto plan = plan_blocked_gemm(request);
    EXPECT_NO_THROW(validate_allocations(plan.schedule))
        << request.rows << "x" << request.inner_dimension << "x" << request.columns << " on "
        << request.tile_count << " tiles";
  }
}

}  // namespace
}  // namespace ipu_compiler
