// Stage 11 of a packaging attempt: re-emission with the static data
// addresses, the final links into the placed regions and the final emission.
#include "packaging_attempt_final.hpp"

#include <fmt/format.h>

#include <map>
#include "ipu_common/log.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_elf/elf_error.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"
#include "ipu_runtime/packager/memory_element_constraints.hpp"
#include "packaging_attempt_operand_checks.hpp"

namespace ipu_runtime {
namespace {

namespace sc = static_codegen;

// Shape means code length plus the object list. Placement was decided from the measured shape, so
// a re-emission that changes either would no longer fit the placed regions.
bool same_shape(const sc::GeneratedProgram& a, const sc::GeneratedProgram& b) {
  return a.code.size() == b.code.size() && a.objects == b.objects;
}

// For example, ranges 0x100..0x180 and 0x200..0x240 give "[0x100..0x180, 0x200..0x240]", and no
// ranges give "[]". The text starts as "[", so the size test skips the separator before the first
// entry.
std::string ranges_text(std::span<const AddressRange> ranges) {
  std::string text = "[";
  for (const AddressRange& range : ranges) {
    if (text.size() > 1) text += ", ";
    text += fmt::format("0x{:x}..0x{:x}", range.start, range.end);
  }
  return text + "]";
}

// Emits every tile in parallel, with results in tile order. symbols_of_tile maps a tile to its
// symbol table. An empty layouts span emits without addressing; otherwise layouts needs one entry
// per tile.
std::vector<sc::GeneratedProgram> emit_tiles(const PlacedAttempt& attempt,
                                             const PackagingAttemptArguments& arguments,
                                             std::span<const sc::StaticSymbols> symbols,
                                             std::span<const std::size_t> symbols_of_tile,
                                             std::span<const sc::GeneratedCodeLayout> layouts) {
  return ipu_common::parallel_map_ordered(attempt.programs.size(), [&](std::size_t tile) {
    const ipu_compiler::LoweredTileProgram& program = attempt.programs[tile];
    const TileExchangePlans& plans = attempt.exchange_plans[tile];
    const sc::HostPhaseEntries host_phases = host_phase_entries(
        attempt.topology.physical(program.tile), attempt.host.layout, attempt.host.tiles[tile]);
    sc::TileEmissionInput input{
        .program = &program,
        .symbols = &symbols[symbols_of_tile[tile]],
        .plan_addresses = plans.plan_addresses,
        .runs = plans.compact_runs,
        .templates = plans.template_plans,
        .host_phases = &host_phases,
        .profile = attempt.profile_codes.empty() ? nullptr : &attempt.profile_codes[tile],
        .invocations = arguments.invocations};
    if (!layouts.empty()) input.addressing = &layouts[tile];
    return sc::emit(input);
  });
}

// Picks the template plan with the most record words over all tiles. The size is the record count
// times the width of the first record, so 10 records of 6 words count as 60. Ties keep the first
// plan seen, and with no plans nothing is logged.
void log_largest_record_set(const PlacedAttempt& attempt) {
  const sc::StaticTemplatePlan* best = nullptr;
  std::uint16_t best_tile = 0;
  const auto size_of = [](const sc::StaticTemplatePlan& plan) {
    return plan.records.size() * (plan.records.empty() ? 0 : plan.records.front().size());
  };
  for (std::size_t tile = 0; tile < attempt.exchange_plans.size(); ++tile) {
    for (const sc::StaticTemplatePlan& plan : attempt.exchange_plans[tile].template_plans) {
      if (best == nullptr || size_of(plan) > size_of(*best)) {
        best = &plan;
        best_tile = attempt.programs[tile].tile;
      }
    }
  }
  if (best == nullptr) return;
  // Counts every word changed by the transition patches and how many of those patch values are
  // narrow.
  std::uint64_t changed = 0;
  std::uint64_t narrow_words = 0;
  for (const sc::StaticTemplatePatchList& patches : best->transition_patches) {
    changed += patches.size();
    for (const sc::StaticTemplatePatch& patch : patches) narrow_words += patch.value.is_narrow() ? 1 : 0;
  }
  ipu_common::log::info(
      "ipu_runtime", "largest static template record set",
      {{"logical_tile", static_cast<std::uint64_t>(best_tile)},
       {"template", best->name},
       {"instances", static_cast<std::uint64_t>(best->records.size())},
       {"record_words", static_cast<std::uint64_t>(best->records.empty() ? 0 : best->records.front().size())},
       {"adjacent_changed_words", changed},
       {"narrow_delta_words", narrow_words}});
}

// One link per distinct (regions, retained symbols) pair, in tile order.
void link_final_images(const PlacedAttempt& attempt, const PackagingAttemptArguments& arguments,
                       std::span<const TileStaticData> data, FinalImages& out) {
  // Tiles with equal support segments and retained symbols share one link. For example, if tiles 0
  // and 2 match and tile 1 differs, images holds two entries and image_of_tile is [0, 1, 0].
  std::map<std::pair<AddressRanges, std::vector<std::string>>, std::size_t> image_of_pair;
  for (std::size_t tile = 0; tile < attempt.programs.size(); ++tile) {
    const AddressRanges& regions = attempt.placements[tile].support_segments;
    auto [found, inserted] =
        image_of_pair.try_emplace(std::make_pair(regions, attempt.retained_symbols[tile]), out.images.size());
    if (inserted) {
      ipu_elf::LinkOptions options;
      for (const AddressRange& region : regions) options.regions.emplace_back(region.start, region.end);
      options.entry = std::string(kSupportImageEntry);
      options.retained = attempt.retained_symbols[tile];
      options.relocation_base = kSupportImageBase;
      try {
        out.images.push_back(ipu_elf::link(arguments.objects, options));
      } catch (const ipu_elf::ElfError& error) {
        // The link error is reported with the tile's logical number, its preliminary image size,
        // its static data reservation and its executable regions.
        fail(
            "failed to link support image for logical tile {} ({} bytes preliminary, reservation {}, "
            "executable "
            "regions {}): {}",
            attempt.programs[tile].tile, attempt.preliminary.of_tile(tile).bytes.size(),
            ranges_text(data[tile].reserved), ranges_text(regions), error.what());
      }
    }
    // Both new and already seen pairs record the image index, so image_of_tile gets exactly one
    // entry per tile.
    out.image_of_tile.push_back(found->second);
  }
}

// Each run of a tile's final image must lie wholly inside one of the tile's support segments. For
// example, a run at 0x4000 of 0x200 bytes ends at 0x4200 and passes against the region
// 0x4000..0x4400.
void check_final_segments(const PlacedAttempt& attempt, const FinalImages& out) {
  for (std::size_t tile = 0; tile < attempt.programs.size(); ++tile) {
    const AddressRanges& regions = attempt.placements[tile].support_segments;
    for (const ipu_elf::ImageRun& run : out.of_tile(tile).runs) {
      const auto size = narrow<std::uint32_t>(run.size);
      // The end is summed in 64 bits so that a run passing the 32-bit address space is caught
      // rather than wrapped.
      const std::uint64_t end = std::uint64_t{run.address} + size;
      if (end > 0xffffffffu) fail("final support segment address overflow");
      const bool inside = std::any_of(regions.begin(), regions.end(), [&](const AddressRange& region) {
        return region.start <= run.address && end <= region.end;
      });
      if (!inside) {
        fail("final support segment 0x{:x}..0x{:x} escaped its reservation on tile {}", run.address, end,
             attempt.programs[tile].tile);
      }
    }
  }
}

// Reports the tile with the largest generated code, keeping the first tile on ties.
void log_size_report(const PlacedAttempt& attempt, const FinalImages& out) {
  std::size_t largest = 0;
  for (std::size_t tile = 1; tile < attempt.generated.size(); ++tile)
    if (attempt.generated[tile].code.size() > attempt.generated[largest].code.size()) largest = tile;
  // With no generated programs the loop above never runs, and this return comes before any
  // indexing.
  if (attempt.generated.empty()) return;
  const TileExchangePlans& plans = attempt.exchange_plans[largest];
  const TileHostPlans& host = attempt.host.tiles[largest];
  std::uint64_t support = 0;
  for (const ipu_elf::ImageRun& run : out.of_tile(largest).runs) support += run.size;
  // Exchange plan bytes are measured from the start of the plan area up to the tile's plan end.
  const std::uint64_t exchange = plans.plan_end - ipu_exchange::tile_memory::kPlanAreaStart;
  // Host bytes are the fixed runtime area plus the length of each host program range and data
  // range.
  std::uint64_t host_bytes = kHostRuntimeAreaBytes;
  for (const HostPlanRange& range : host.program_ranges) host_bytes += range.end - range.start;
  for (const HostPlanRange& range : host.data_ranges) host_bytes += range.end - range.start;
  const auto tile = static_cast<std::uint64_t>(attempt.programs[largest].tile);
  const auto bytes = static_cast<std::uint64_t>(attempt.generated[largest].code.size());
  // Without templates a shorter breakdown is logged and the template totals are skipped.
  if (plans.template_plans.empty()) {
    ipu_common::log::info("ipu_runtime", "largest generated tile program breakdown",
                          {{"logical_tile", tile},
                           {"generated_bytes", bytes},
                           {"support_image_bytes", support},
                           {"exchange_plan_bytes", exchange},
                           {"host_plan_and_state_bytes", host_bytes}});
    return;
  }
  std::string names;
  std::uint64_t instances = 0;
  std::uint64_t record_bytes = 0;
  for (const sc::StaticTemplatePlan& plan : plans.template_plans) {
    names += (names.empty() ? "" : ",") + plan.name;
    instances += plan.records.size();
    // Records are counted in 4-byte words, so 3 records of 5 words give 60 bytes.
    for (const sc::StaticTemplateRecord& record : plan.records) record_bytes += 4 * record.size();
  }
  ipu_common::log::info("ipu_runtime", "largest generated tile program uses static templates",
                        {{"logical_tile", tile},
                         {"generated_bytes", bytes},
                         {"template_names", names},
                         {"template_instances", instances},
                         {"template_record_bytes", record_bytes},
                         {"support_image_bytes", support},
                         {"exchange_plan_bytes", exchange},
                         {"host_plan_and_state_bytes", host_bytes}});
}

}  // namespace

// Order: re-emit against the preliminary symbols and require unchanged shapes, derive each tile's
// code layout and entry, link the final images, check and report, then emit once more against the
// final symbols using the layouts.
FinalImages build_final_images(const PlacedAttempt& attempt, const PackagingAttemptArguments& arguments,
                               std::span<const TileStaticData> data) {
  log_largest_record_set(attempt);
  std::vector<sc::StaticSymbols> preliminary;
  for (const ipu_elf::LinkedImage& image : attempt.preliminary.images)
    preliminary.push_back(static_symbols_of(image));
  const std::vector<sc::GeneratedProgram> remeasured =
      emit_tiles(attempt, arguments, preliminary, attempt.preliminary.image_of_tile, {});
  for (std::size_t tile = 0; tile < remeasured.size(); ++tile) {
    if (!same_shape(remeasured[tile], attempt.generated[tile]))
      fail("generated program shape changed after static-data relocation");
  }

  FinalImages out;
  std::vector<sc::GeneratedCodeLayout> layouts;
  for (std::size_t tile = 0; tile < attempt.programs.size(); ++tile) {
    const sc::GeneratedProgram& program = attempt.generated[tile];
    // Splits the tile's placed generated ranges among the program's objects, giving one placement
    // per object for the layout.
    const AddressRanges placed =
        generated_code_placements(program.objects.size(), attempt.placements[tile].generated);
    std::vector<sc::CodePlacement> placements;
    for (const AddressRange& range : placed) placements.push_back({range.start, range.end});
    layouts.push_back(sc::GeneratedCodeLayout::place(program, placements));
    out.program_addresses.push_back(generated_code_entry(program, attempt.placements[tile]));
  }

  link_final_images(attempt, arguments, data, out);
  check_final_segments(attempt, out);
  log_size_report(attempt, out);

  std::vector<sc::StaticSymbols> final_symbols;
  for (const ipu_elf::LinkedImage& image : out.images) final_symbols.push_back(static_symbols_of(image));
  // The last emission resolves support symbols from the final images and addresses from the
  // layouts. These are the programs that check_final_attempt compares with the measured shapes.
  out.programs = emit_tiles(attempt, arguments, final_symbols, out.image_of_tile, layouts);
  return out;
}

void check_final_attempt(const PlacedAttempt& attempt, const FinalImages& final_images,
                         std::span<const TileStaticData> data) {
  // The final programs, now emitted with addressing and final symbols, must still match the
  // measured shape the placement was built on.
  for (std::size_t tile = 0; tile < final_images.programs.size(); ++tile) {
    if (!same_shape(final_images.programs[tile], attempt.generated[tile]))
      fail("generated program shape changed after executable placement");
  }
  // Each validator returns an optional error, which is thrown unchanged.
  if (auto error = validate_kernel_memory_constraints(attempt.constraints, attempt.executable_elements,
                                                      attempt.programs.size())) {
    throw *error;
  }
  std::vector<AddressRanges> static_data;
  // One static runtime range list per tile, in data order, for checking kernel accesses.
  for (const TileStaticData& tile : data) static_data.push_back(tile.static_runtime);
  if (auto error = validate_kernel_accesses_against_static_data(attempt.constraints.accesses, static_data)) {
    throw *error;
  }
  check_kernel_operands(attempt.programs, attempt.executable_elements);
}

}  // namespace ipu_runtime
