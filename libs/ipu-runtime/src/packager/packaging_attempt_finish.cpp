#include "ipu_runtime/core/runtime_error.hpp"
#include "packaging_attempt_products.hpp"

namespace ipu_runtime {

// The static data placement, the final images and the application assembly
// follow code placement here; until they exist an attempt that placed its
// code stops with this error rather than returning an incomplete package.
PackageOutcome<PackagedGraph> finish_packaging_attempt(ExecutableGraph, PlacedAttempt,
                                                       const PackagingAttemptArguments&) {
  fail("static data placement and application assembly are not available in this build");
}

}  // namespace ipu_runtime
