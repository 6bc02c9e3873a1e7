// The MAP-only road's services as built into this executable, and the stages
// that put the road in front of the other stages.
#include <utility>

#include "ipu_runtime/packager/packaging.hpp"
#include "marwen/encoder_graph.hpp"
#include "marwen/gemm_row_specialization.hpp"
#include "marwen/map_only_road.hpp"
#include "marwen/run_error.hpp"
#include "marwen/variables.hpp"

namespace marwen {
namespace {

class MapOnlyRoadStages final : public FullRoadStages {
 public:
  // Handles only the MAP-only road, with its own services; every other stage goes unchanged to
  // rest_.
  MapOnlyRoadStages(std::unique_ptr<FullRoadStages> rest, MapOnlyServices services)
      : rest_(std::move(rest)), services_(std::move(services)) {}

  void run_map_only(const RunInputs& inputs) override { run_map_only_road(inputs, services_); }
  void plan_encoder(const RunInputs& inputs, const EncoderConfiguration& configuration) override {
    rest_->plan_encoder(inputs, configuration);
  }
  void compile_codelets(const RunInputs& inputs) override { rest_->compile_codelets(inputs); }
  BoundGraph bind_host_tensors(const RunInputs& inputs) override { return rest_->bind_host_tensors(inputs); }
  ipu_package::Application package(std::uint32_t invocations) override { return rest_->package(invocations); }
  MemoryProfiledPackage package_with_memory_profile(std::uint32_t invocations) override {
    return rest_->package_with_memory_profile(invocations);
  }
  ProfiledPackage package_profiled(ipu_runtime::ProfileGranularity granularity,
                                   std::uint32_t invocations) override {
    return rest_->package_profiled(granularity, invocations);
  }

 private:
  std::unique_ptr<FullRoadStages> rest_;
  MapOnlyServices services_;
};

}  // namespace

MapOnlyServices built_in_map_only_services(DeviceRunner device, std::shared_ptr<EmulatedCardContext> card,
                                           LineSink lines) {
  MapOnlyServices services;
  // Each service wraps the implementation built into this executable.
  services.specialize_gemm = [](std::vector<ipu_compiler::Phase>& phases, std::size_t first, std::size_t end) {
    specialize_gemm_row_operations(phases, first, end);
  };
  services.dump_attention = [](const ipu_compiler::attention::FlashAttentionPlan& plan, const Environment& env,
                               std::ostream& out) { dump_map_attention_placement(plan, env, out); };
  // The card is moved into the lambda. When present, it records the attention plans after each
  // compile; a null card skips the recording.
  services.compile = [card = std::move(card)](
                         const Environment& env, const ipu_compiler::Schedule& schedule,
                         std::span<const ipu_compiler::attention::FlashAttentionPlan> plans,
                         std::span<const ipu_runtime::siglip::AttentionKernelVariant> variants) {
    auto objects = compile_objects(env, schedule, plans, variants);
    if (card) card->record_attention_build(plans);
    return objects;
  };
  // The head alone has no repeated regions: no template regions.
  services.package = [](ipu_runtime::ExecutableGraph graph, std::span<const ObjectBytes> objects,
                        std::uint32_t invocations) {
    // Passes an empty template list along with the invocation count.
    return ipu_runtime::package_graph_repeated_with_templates_owned(std::move(graph), objects, {}, invocations);
  };
  services.package_with_memory_profile = [](ipu_runtime::ExecutableGraph graph,
                                            std::span<const ObjectBytes> objects, std::uint32_t invocations) {
    // The profiling packager returns the application and the profile together, repacked into
    // MemoryProfiledPackage.
    auto [application, profile] = ipu_runtime::package_graph_repeated_with_templates_owned_and_memory_profile(
        std::move(graph), objects, {}, invocations);
    return MemoryProfiledPackage{std::move(application), std::move(profile)};
  };

  // Taken as given; the road uses them for the device run and for the verification line.
  services.device = std::move(device);
  services.lines = std::move(lines);
  return services;
}

std::unique_ptr<FullRoadStages> with_map_only_road(std::unique_ptr<FullRoadStages> rest,
                                                   MapOnlyServices services) {
  // The returned stages own rest and services.
  return std::make_unique<MapOnlyRoadStages>(std::move(rest), std::move(services));
}

}  // namespace marwen
