// The built stages of the full road, in the order the run driver calls them.
// Each stage keeps what the next one needs: the configuration and the chosen
// row block, the assembled graph (kept for the verification after the
// bindings moved its schedule out), the device objects, the executable graph
// and the static template regions.
#include "marwen/siglip_stages.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "ipu_common/fatal.hpp"
#include "ipu_runtime/packager/packaging.hpp"
#include "ipu_runtime/packager/profiled_packaging.hpp"
#include "marwen/codelet_build.hpp"
#include "marwen/host_bindings.hpp"
#include "marwen/placement_refinement.hpp"
#include "marwen/run_error.hpp"
#include "marwen/run_settings.hpp"

namespace marwen {
namespace {

// The stages depend on call order. plan_encoder fills configuration_, row_block_ and graph_.
// compile_codelets and bind_host_tensors then read graph_, and bind_host_tensors fills regions_
// and executable_. After that, one packaging call consumes executable_. Calling a stage before its
// input exists stops the run through ipu_common::fatal, and so does a second packaging call.
class SiglipStages final : public FullRoadStages {
 public:
  // card may be null, in which case compile_codelets skips recording the attention build. map_only
  // may test false, in which case run_map_only hands the call to missing_.
  SiglipStages(std::shared_ptr<EmulatedCardContext> card, MapOnlyRoad map_only)
      : card_(std::move(card)), map_only_(std::move(map_only)) {}

  void run_map_only(const RunInputs& inputs) override {
    if (map_only_)
      map_only_(inputs);
    else
      missing_->run_map_only(inputs);
  }

  // finish_encoder_placement runs on choice before row_block_ is stored and the request is built,
  // so both see choice as placement left it. patch_embedding and the probe are moved out of choice
  // only after that. Calling this again replaces the earlier graph and configuration.
  void plan_encoder(const RunInputs& inputs, const EncoderConfiguration& configuration) override {
    configuration_ = configuration;
    EncoderBlockingChoice choice = choose_encoder_blocking(configuration, inputs.weights, inputs.reference,
                                                           configuration.memory_policy);
    const EncoderProbeSettings settings = encoder_probe_settings(configuration, inputs.weights);
    {
      // The services borrow the environment, which outlives them.
      const SuffixStepServices services = suffix_step_services(inputs.env);
      finish_encoder_placement(choice, configuration, settings, services);
    }
    row_block_ = choice.row_block;
    EncoderGraphRequest request = EncoderGraphRequest::of(
        configuration, std::move(choice.patch_embedding), choice.row_block, choice.tuning,
        std::move(choice.candidate.probe), settings.repetitions, inputs.profile);
    graph_.emplace(assemble_encoder_graph(std::move(request), inputs.weights, inputs.env));
  }

  // The compiled objects are kept for the packaging call, which passes them together with
  // regions_.
  void compile_codelets(const RunInputs& inputs) override {
    const EncoderGraph& graph = planned();
    objects_ = compile_objects(inputs.env, graph.schedule, graph.attention_plans, graph.attention_variants);
    if (card_) card_->record_attention_build(graph.attention_plans);
  }

  // The call below is qualified with marwen:: because the bare name would find this member
  // function instead. The graph stays in graph_ while its bound executable moves into executable_,
  // so the verification plan and the profile regions can still read it. The expected weight bytes
  // are copied into the plan because host ends with this call.
  BoundGraph bind_host_tensors(const RunInputs& inputs) override {
    EncoderGraph& graph = planned();
    HostBindings host = marwen::bind_host_tensors(graph, inputs.env);
    regions_ = static_template_regions(graph.repeated_regions, inputs.env);
    executable_.emplace(std::move(host.graph));
    BoundGraph bound;
    bound.host_input = std::move(host.host_input);
    bound.invocations = host.invocations;
    bound.verification = verification_plan(
        graph, configuration_, inputs.weights.config(), row_block_, read_verify_weight_prefixes(inputs.env),
        std::vector<std::uint8_t>(host.expected_weight_bytes.begin(), host.expected_weight_bytes.end()));
    bound.semantic_profile_regions = graph.profile_regions.size();
    return bound;
  }

  // Consumes the executable graph, so only one of the three packaging methods can succeed per
  // binding.
  ipu_package::Application package(std::uint32_t invocations) override {
    return ipu_runtime::package_graph_repeated_with_templates_owned(take_executable(), objects_, regions_,
                                                                    invocations);
  }

  MemoryProfiledPackage package_with_memory_profile(std::uint32_t invocations) override {
    auto [application, profile] = ipu_runtime::package_graph_repeated_with_templates_owned_and_memory_profile(
        take_executable(), objects_, regions_, invocations);
    return {std::move(application), std::move(profile)};
  }

  // Packages a copy of the bound graph with cycle sampling; the semantic
  // profile regions go along for every granularity but the whole graph.
  ProfiledPackage package_profiled(ipu_runtime::ProfileGranularity granularity,
                                   std::uint32_t invocations) override {
    // This path also empties executable_. profile_regions are still read from graph_ through
    // planned().
    const ipu_runtime::ExecutableGraph graph = take_executable();
    auto [application, layout] =
        granularity == ipu_runtime::ProfileGranularity::Graph
            ? ipu_runtime::package_graph_repeated_with_templates_profiled_with(graph, objects_, regions_,
                                                                               granularity, invocations)
            : ipu_runtime::package_graph_repeated_with_templates_profiled_with_regions(
                  graph, objects_, regions_, planned().profile_regions, granularity, invocations);
    return {std::move(application), std::move(layout)};
  }

 private:
  // Every stage after planning goes through this check.
  EncoderGraph& planned() {
    if (!graph_) ipu_common::fatal("the encoder graph is used before it was planned");
    return *graph_;
  }

  // Resetting after the move leaves the optional empty instead of holding a moved-from graph, so a
  // repeat call reaches the fatal check.
  ipu_runtime::ExecutableGraph take_executable() {
    if (!executable_) ipu_common::fatal("the executable graph is packaged before it was bound");
    ipu_runtime::ExecutableGraph graph = std::move(*executable_);
    executable_.reset();
    return graph;
  }

  std::shared_ptr<EmulatedCardContext> card_;
  MapOnlyRoad map_only_;
  // Created for each instance, and used only when no MAP-only road was supplied.
  std::unique_ptr<FullRoadStages> missing_ = missing_stages();
  EncoderConfiguration configuration_;
  // Stays 0 until plan_encoder stores the chosen row block.
  std::uint16_t row_block_ = 0;
  std::optional<EncoderGraph> graph_;
  std::vector<ObjectBytes> objects_;
  std::optional<ipu_runtime::ExecutableGraph> executable_;
  std::vector<ipu_runtime::StaticTemplateRegion> regions_;
};

}  // namespace

// Copies the run sizes and the memory policy, and uses layer 0's precision as the probe precision.
// repetitions is the number of leading layers that share that precision, raised to at least 1, so
// a count of 0 becomes 1. weights is stored as a pointer, so the caller's weights must outlive the
// returned settings.
EncoderProbeSettings encoder_probe_settings(const EncoderConfiguration& configuration,
                                            const ipu_models::SiglipWeights& weights) {
  EncoderProbeSettings settings;
  settings.weights = &weights;
  settings.batch = configuration.sizes.batch_size;
  settings.rows = configuration.sizes.rows;
  settings.hidden = configuration.sizes.hidden_size;
  settings.policy = configuration.memory_policy;
  settings.precision = configuration.effective_precision(0);
  settings.repetitions = std::max<std::size_t>(configuration.leading_layers_sharing_first_precision(), 1);
  settings.full_model = configuration.layers.full_model;
  settings.post_norm_only = configuration.layers.post_norm_only;
  return settings;
}

// Sizes come from the run configuration and the model config, except padded_intermediate, which is
// taken from the graph's intermediate width. precisions gets one entry per built layer, in layer
// order, and a layer count of 0 leaves it empty.
VerificationPlan verification_plan(const EncoderGraph& graph, const EncoderConfiguration& configuration,
                                   const ipu_models::SiglipVisionConfig& model, std::uint16_t row_block,
                                   std::vector<std::string> readback_prefixes,
                                   std::vector<std::uint8_t> readback_bytes) {
  const RunSizes& sizes = configuration.sizes;
  const LayerSelection& layers = configuration.layers;
  VerificationPlan plan;
  plan.sizes = {.image_size = model.image_size,
                .patch_size = model.patch_size,
                .batch = sizes.batch_size,
                .sequence = sizes.sequence_length,
                .rows = sizes.rows,
                .hidden = sizes.hidden_size,
                .heads = model.num_attention_heads,
                .intermediate = model.intermediate_size,
                .padded_intermediate = graph.intermediate_width,
                .inner = sizes.patch_inner_dimension,
                .row_block = row_block,
                .layer_count = layers.layer_count,
                .full_model = layers.full_model};
  plan.detailed_diagnostics = graph.settings.detailed;
  plan.last_layer_diagnostics = graph.last_layer.diagnostics;
  plan.last_layer_norm2 = graph.last_layer.layer_norm2;
  plan.last_layer_mlp_gelu = graph.last_layer.mlp_gelu;
  plan.finite_checks = graph.finite_checks;
  // Compared only where it was bound as an output (the boundaries switch).
  if (graph.settings.boundaries) plan.post_layernorm = graph.post_layer_norm;
  plan.map_diagnostics = graph.map_diagnostics.has_value();
  plan.attention_plans = graph.attention_plans;
  // The kind also picks the reference tensor the verifier compares against. rows and shards give
  // the layout the output was bound with.
  plan.final_output = {final_output_kind(layers.full_model, layers.post_norm_only), graph.output.rows,
                       graph.output.shards};
  plan.readback_prefixes = std::move(readback_prefixes);
  plan.readback_bytes = std::move(readback_bytes);
  for (std::size_t layer = 0; layer < layers.layer_count; ++layer)
    plan.precisions.push_back(configuration.effective_precision(layer));
  return plan;
}

std::unique_ptr<FullRoadStages> siglip_stages(std::shared_ptr<EmulatedCardContext> card,
                                              MapOnlyRoad map_only) {
  // card and map_only move into the new object, which is returned behind the FullRoadStages
  // interface.
  return std::make_unique<SiglipStages>(std::move(card), std::move(map_only));
}

}  // namespace marwen
