// The stages of a run that build and package the model, as the run driver
// calls them: one small interface, so the driver fixes the order of the
// stages, the early stops and the packaging choice while the stages keep
// their own intermediate values (schedule, host tensor set, encoder graph,
// device objects, executable graph) between calls. Each method is called at
// most once, in the order declared. `missing_stages` stands for a build in
// which some stages are not linked in: each of its methods stops the run
// with a message naming the stage.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "ipu_models/siglip_weights.hpp"
#include "ipu_models/tensor_archive.hpp"
#include "ipu_package/application.hpp"
#include "ipu_package/memory_profile.hpp"
#include "ipu_runtime/blocked_data/host_bytes.hpp"
#include "ipu_runtime/profile/profile_granularity.hpp"
#include "ipu_runtime/profile/profile_layout.hpp"
#include "marwen/encoder_configuration.hpp"
#include "marwen/environment.hpp"
#include "marwen/verification.hpp"

namespace marwen {

// What every stage may read: the environment, the opened model and
// reference, and the cycle profile request.
struct RunInputs {
  const Environment& env;
  const ipu_models::SiglipWeights& weights;
  const ipu_models::TensorArchive& reference;
  std::optional<ipu_runtime::ProfileGranularity> profile;
};

// The host side of a bound graph: the bytes the device run receives (every
// invocation's inputs in turn, then the weights), the invocation count and
// what the verification needs.
struct BoundGraph {
  ipu_runtime::blocked_data::HostBytes host_input;
  std::uint32_t invocations = 1;
  VerificationPlan verification;
  std::uint64_t semantic_profile_regions = 0;  // reported when a cycle profile is packaged
};

struct MemoryProfiledPackage {
  ipu_package::Application application;
  ipu_package::memory_profile::MemoryProfile memory_profile;
};

struct ProfiledPackage {
  ipu_package::Application application;
  ipu_runtime::ProfileLayout layout;
};

class FullRoadStages {
 public:
  virtual ~FullRoadStages() = default;

  // The MAP-only road, whole: graph, codelets, bindings, packaging, output
  // files, its build-only stop, the device run and its verification.
  virtual void run_map_only(const RunInputs& inputs) = 0;

  // GEMM row-block search with the patch embedding, the repeated placement
  // refinement and suffix step, then the encoder graph assembly up to its
  // memory-pressure event.
  virtual void plan_encoder(const RunInputs& inputs, const EncoderConfiguration& configuration) = 0;
  // The device codelets of the planned graph.
  virtual void compile_codelets(const RunInputs& inputs) = 0;
  // The host bindings, the host input bytes and the static template regions.
  virtual BoundGraph bind_host_tensors(const RunInputs& inputs) = 0;

  // The packaging entry points; the first two consume the executable graph.
  virtual ipu_package::Application package(std::uint32_t invocations) = 0;
  virtual MemoryProfiledPackage package_with_memory_profile(std::uint32_t invocations) = 0;
  virtual ProfiledPackage package_profiled(ipu_runtime::ProfileGranularity granularity,
                                           std::uint32_t invocations) = 0;
};

// Stages every one of which stops the run with
// "<stage> is not built into this marwen", naming the stage.
std::unique_ptr<FullRoadStages> missing_stages();

}  // namespace marwen
