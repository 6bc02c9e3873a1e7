// The stages of the full road as built into marwen: the GEMM row-block
// search with the patch embedding, the repeated placement refinement and
// suffix step, the encoder graph assembly, the codelet build, the host
// bindings and the graph packager's entry points. `marwen::main` hands them
// to the run driver. The codelet build records the attention shape it built
// with in the emulated card context, when given. The MAP-only road is reached
// through a hook; without one, it stops the run as a stage not built into
// this marwen.
#pragma once

#include <functional>
#include <memory>

#include "marwen/emulated_card_context.hpp"
#include "marwen/encoder_blocking.hpp"
#include "marwen/encoder_graph.hpp"
#include "marwen/run_stages.hpp"

namespace marwen {

// The MAP-only road, whole (graph, codelets, bindings, packaging, output
// files, device run and verification).
using MapOnlyRoad = std::function<void(const RunInputs&)>;

// The probe settings of the row-block search and the refinement: sizes,
// policy, layer 0's effective precision, n (at least 1) and the switches.
EncoderProbeSettings encoder_probe_settings(const EncoderConfiguration& configuration,
                                            const ipu_models::SiglipWeights& weights);

// What the verification needs of the assembled graph. The plan borrows the
// graph's attention plans.
VerificationPlan verification_plan(const EncoderGraph& graph, const EncoderConfiguration& configuration,
                                   const ipu_models::SiglipVisionConfig& model, std::uint16_t row_block,
                                   std::vector<std::string> readback_prefixes,
                                   std::vector<std::uint8_t> readback_bytes);

// The built stages, recording in `card` when given; `map_only` empty: the
// MAP-only road stops the run with "the MAP-only road is not built into this
// marwen".
std::unique_ptr<FullRoadStages> siglip_stages(std::shared_ptr<EmulatedCardContext> card = nullptr,
                                              MapOnlyRoad map_only = {});

}  // namespace marwen
