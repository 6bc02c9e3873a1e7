// The MAP-only road: the tail of the vision tower alone. An encoder output
// (the file IPU_SIGLIP_MAP_INPUT, or the reference stage "encoder_layer_26",
// repeated per image) becomes the host input "map.input"; the post-LayerNorm
// and, unless IPU_SIGLIP_POST_NORM_ONLY is set, the attention pooling head
// are appended to an empty schedule in the single arena 0x88000..0xe7bb0 of
// every tile; the codelets are compiled, the graph is packaged and run for
// the requested invocations, and every invocation's output is compared with
// the reference by its maximum FP16 error ("siglip_map_verification").
// The run driver takes it when IPU_SIGLIP_MAP_ONLY is set. What the road
// reaches outside the run program (GEMM kernel renaming, the placement dump,
// the codelet build, the packager, the device) comes through
// `MapOnlyServices`, so tests can stand in for any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/phase.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/siglip/attention_kernel_variant.hpp"
#include "marwen/codelet_build.hpp"
#include "marwen/device_runner.hpp"
#include "marwen/emulated_card_context.hpp"
#include "marwen/result_lines.hpp"
#include "marwen/run_stages.hpp"

namespace marwen {

struct MapOnlyServices {
  // Renames the GEMM kernels of phases [first, end) to their block shapes.
  using SpecializeGemm =
      std::function<void(std::vector<ipu_compiler::Phase>& phases, std::size_t first, std::size_t end)>;
  // Prints the head's attention placement when IPU_SIGLIP_DUMP_MAP_ATTENTION is set.
  using DumpAttention = std::function<void(const ipu_compiler::attention::FlashAttentionPlan& plan,
                                           const Environment& env, std::ostream& out)>;
  using Compile = std::function<std::vector<ObjectBytes>(
      const Environment& env, const ipu_compiler::Schedule& schedule,
      std::span<const ipu_compiler::attention::FlashAttentionPlan> plans,
      std::span<const ipu_runtime::siglip::AttentionKernelVariant> variants)>;
  // The packager's plain and memory-profile entry points (no template regions).
  using Package = std::function<ipu_package::Application(
      ipu_runtime::ExecutableGraph graph, std::span<const ObjectBytes> objects, std::uint32_t invocations)>;
  using PackageWithMemoryProfile = std::function<MemoryProfiledPackage(
      ipu_runtime::ExecutableGraph graph, std::span<const ObjectBytes> objects, std::uint32_t invocations)>;

  SpecializeGemm specialize_gemm;
  DumpAttention dump_attention;
  Compile compile;
  Package package;
  PackageWithMemoryProfile package_with_memory_profile;
  DeviceRunner device;
  LineSink lines = print_result_line;
};

// The services built into this executable: `compile_objects` for the codelet
// build (recording the attention shape it built with in `card`, when given)
// and `device` for the device run. The GEMM kernel renaming and the
// packager entry points stop the run with "<stage> is not built into this
// marwen"; the placement dump does so only when IPU_SIGLIP_DUMP_MAP_ATTENTION
// is set (the variable is read either way).
MapOnlyServices built_in_map_only_services(DeviceRunner device, std::shared_ptr<EmulatedCardContext> card,
                                           LineSink lines = print_result_line);

// The whole road over `services`. Returns after the build-only stop or a
// passed verification; every failure stops the run (RunError or the
// callee's own error).
void run_map_only_road(const RunInputs& inputs, const MapOnlyServices& services);

// Stages whose MAP-only road is `run_map_only_road` over `services`; every
// other stage is `rest`'s.
std::unique_ptr<FullRoadStages> with_map_only_road(std::unique_ptr<FullRoadStages> rest,
                                                   MapOnlyServices services);

}  // namespace marwen
