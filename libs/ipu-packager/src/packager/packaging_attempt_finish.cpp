#include "ipu_runtime/core/runtime_error.hpp"
#include "packaging_attempt_assembly.hpp"
#include "packaging_attempt_final.hpp"
#include "packaging_attempt_products.hpp"
#include "packaging_attempt_static_data.hpp"

namespace ipu_runtime {

PackageOutcome<PackagedGraph> finish_packaging_attempt(ExecutableGraph graph, PlacedAttempt placed,
                                                       const PackagingAttemptArguments& arguments) {
  // Stages 8 and 9: template patches and static data, tile after tile.
  const std::vector<TileStaticData> data = place_static_data(placed);
  // Stage 10: tensors in the way of the static runtime move (relayout C).
  if (relocate_for_static_runtime(graph, placed, data)) {
    return PackageRelayout(std::move(graph), RelayoutKind::StaticRuntime);
  }
  // Stages 11 to 13: final images, size report and consistency checks.
  const FinalImages final_images = build_final_images(placed, arguments, data);
  check_final_attempt(placed, final_images, data);
  check_allocations_clear(graph, placed, data);
  // Stage 14: the application.
  ipu_package::Application application =
      assemble_application(graph, placed, final_images, data, !arguments.profile_codes.empty());
  return PackagedGraph{std::move(application), std::move(graph)};
}

}  // namespace ipu_runtime
