/*
 * Packages an executable graph into an application, optionally together with a memory profile
 * built from the final graph. Both public wrappers reject a zero invocation count and delegate to
 * package_graph_impl_owned_with_final_graph. That function normalizes the provisional memory
 * layout for the c600 topology and parses each device object once. It then runs the relayout loop
 * with an attempt callback and a signature callback. Every attempt reads and updates one shared
 * ExecutablePlacementState, and the signature hashes the parts of that state an attempt reads.
 */
#include "ipu_runtime/packager/packaging.hpp"

#include "ipu_elf/parsed_object.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"
#include "ipu_runtime/packager/packaging_attempt.hpp"
#include "ipu_runtime/packager/provisional_layout.hpp"
#include "ipu_runtime/profile/allocator_memory_profile.hpp"

namespace ipu_runtime {
namespace {

std::uint64_t mix(std::uint64_t seed, std::uint64_t value) noexcept {
  // The value is folded into the seed, then xor-shifts and multiplies scramble the bits so that
  // close inputs give unrelated outputs.
  std::uint64_t x = seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// What an attempt reads of the placement state: the grown sizes and the
// stored placements.
std::uint64_t placement_state_signature(const ExecutablePlacementState& state) {
  // Lengths are mixed in as well as the elements, so [[1],[2]] and [[1,2]] give different
  // signatures.
  std::uint64_t signature = mix(0, state.requirements.size());
  for (const auto& sizes : state.requirements) {
    signature = mix(signature, sizes.size());
    for (std::uint32_t size : sizes) signature = mix(signature, size);
  }
  // The presence flag keeps absent placements apart from an empty placement list.
  signature = mix(signature, state.placements ? 1 : 0);
  if (state.placements) {
    for (const ExecutablePlacement& placement : *state.placements) {
      for (const auto* ranges : {&placement.generated, &placement.support_segments}) {
        signature = mix(signature, ranges->size());
        for (const AddressRange& range : *ranges)
          signature = mix(signature, (std::uint64_t{range.start} << 32) | range.end);
      }
    }
  }
  return signature;
}

}  // namespace

ipu_package::Application package_graph_repeated_with_templates_owned(
    ExecutableGraph graph, DeviceObjects objects, std::span<const StaticTemplateRegion> regions,
    std::uint32_t invocations) {
  // A zero count is rejected before any packaging work starts.
  if (invocations == 0) fail("graph invocation count must be nonzero");
  return package_graph_impl_owned_with_final_graph(std::move(graph), objects, {}, std::nullopt, false,
                                                   regions, invocations)
      .application;
}

std::pair<ipu_package::Application, ipu_package::memory_profile::MemoryProfile>
package_graph_repeated_with_templates_owned_and_memory_profile(ExecutableGraph graph, DeviceObjects objects,
                                                               std::span<const StaticTemplateRegion> regions,
                                                               std::uint32_t invocations) {
  if (invocations == 0) fail("graph invocation count must be nonzero");
  PackagedGraph packaged = package_graph_impl_owned_with_final_graph(
      std::move(graph), objects, {}, std::nullopt, false, regions, invocations);
  // The profile is built from the graph as it stands after packaging.
  ipu_package::memory_profile::MemoryProfile profile = allocator_memory_profile(packaged.graph);
  return {std::move(packaged.application), std::move(profile)};
}

PackagedGraph package_graph_impl_owned_with_final_graph(
    ExecutableGraph graph, DeviceObjects objects, std::span<const static_codegen::ProfileCode> profile_codes,
    std::optional<LoweredPrograms> lowered_programs, bool profiling_lowering,
    std::span<const StaticTemplateRegion> regions, std::uint32_t invocations) {
  const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  // When normalization returns nonzero, any programs already lowered are dropped; profile codes
  // lowered before that point cannot be redone, so that case fails.
  if (normalize_provisional_memory_layout(graph, topology) != 0 && lowered_programs) {
    if (!profile_codes.empty()) fail("profile programs were lowered before provisional memory normalization");
    lowered_programs.reset();
  }
  // The device objects are read once and shared by every link of every attempt.
  std::vector<ipu_elf::ParsedObject> parsed;
  parsed.reserve(objects.size());
  for (const std::vector<std::uint8_t>& bytes : objects) parsed.emplace_back(bytes);
  // The pointers are taken after parsed is fully filled, and parsed lives in this frame for the
  // whole loop.
  std::vector<const ipu_elf::ParsedObject*> object_pointers;
  object_pointers.reserve(parsed.size());
  for (const ipu_elf::ParsedObject& object : parsed) object_pointers.push_back(&object);

  const PackagingAttemptArguments arguments{.objects = object_pointers,
                                            .profile_codes = profile_codes,
                                            .profiling_lowering = profiling_lowering,
                                            .regions = regions,
                                            .invocations = invocations};
  // The state is captured by reference by both lambdas, so it persists from one attempt to the
  // next.
  ExecutablePlacementState state;
  return run_relayout_loop(
      std::move(graph), std::move(lowered_programs),
      [&](PackagingAttemptInput input) {
        return package_graph_impl_attempt(std::move(input.graph), arguments,
                                          std::move(input.lowered_programs), state);
      },
      [&] { return placement_state_signature(state); });
}

}  // namespace ipu_runtime
