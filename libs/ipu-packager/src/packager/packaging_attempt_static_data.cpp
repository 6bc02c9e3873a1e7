// Stage 9 of a packaging attempt: every tile's static data packed in two
// passes (host plan ranges away from the interleaved element, then the
// template objects anywhere free), and the addresses rewritten.
#include "packaging_attempt_static_data.hpp"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "ipu_common/log.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/packager/address_space.hpp"
#include "ipu_runtime/packager/gap_packing.hpp"
#include "ipu_runtime/packager/memory_element_constraints.hpp"
#include "ipu_runtime/static_codegen/template_patch_stream.hpp"

namespace ipu_runtime {
namespace {

namespace sc = static_codegen;
namespace tm = ipu_exchange::tile_memory;
using Kind = TemplateDataObject::Kind;

// Footprints overlapping this element are held in the first pass, so host plan ranges stay off it.
constexpr AddressRange kInterleavedElement{tm::kInterleavedStart, tm::kInterleavedEnd};
// Always added to a tile's static runtime ranges below.
constexpr AddressRange kTopOfSram{tm::kDataWindowEnd, tm::kWindowEnd};
constexpr std::uint64_t kMaxStreamWords = 0x3fffffff;

std::string hex(std::uint32_t value) { return fmt::format("0x{:x}", value); }

// Two ranges print as "[0x10..0x20, 0x30..0x40]", none as "[]"; a length above 1 means a range was
// already written.
std::string ranges_text(std::span<const AddressRange> ranges) {
  std::string text = "[";
  for (const AddressRange& range : ranges) {
    if (text.size() > 1) text += ", ";
    text += fmt::format("0x{:x}..0x{:x}", range.start, range.end);
  }
  return text + "]";
}

struct Packed {
  AddressRanges host;       // one per host plan range, the runtime area last
  AddressRanges templates;  // one per sized template object
};

// One try of the two passes with `occupied` as the tile's allocations. The
// first pass places the host plan ranges by position (8-byte aligned, as the
// range packer would) rather than by start address: with no host phases the
// idle program and the runtime area can start at the same address, and a
// map keyed by start would send both to one place.
Packed pack_once(std::uint16_t tile, std::span<const AddressRange> occupied,
                 std::span<const AddressRange> footprints, std::uint32_t plan_end,
                 const AddressRanges& reserved, std::span<const std::uint32_t> host_sizes,
                 std::span<const std::uint32_t> template_sizes) {
  // Held memory is the given allocations plus only those footprints touching the interleaved
  // element, merged.
  AddressRanges held(occupied.begin(), occupied.end());
  for (const AddressRange& range : footprints)
    if (range.overlaps(kInterleavedElement)) held.push_back(range);
  held = merge_address_ranges(std::move(held));
  Packed packed;
  packed.host =
      pack_sized_objects_in_gaps(tile, host_sizes, data_regions_for_tile(held, plan_end, false, reserved), 8,
                                 "non-interleaved static data");
  if (template_sizes.empty()) return packed;
  // The template pass reserves the host ranges just placed, so the two passes never share bytes;
  // templates need only 4-byte alignment.
  AddressRanges widened = reserved;
  widened.insert(widened.end(), packed.host.begin(), packed.host.end());
  widened = merge_address_ranges(std::move(widened));
  packed.templates = pack_sized_objects_in_gaps(
      tile, template_sizes, data_regions_for_tile(held, plan_end, true, widened), 4, "static data");
  return packed;
}

// Footprints first, then the fixed and the immovable ranges; the last
// try's error passes through.
Packed pack_with_fallbacks(const PlacedAttempt& attempt, std::size_t tile, const AddressRanges& reserved,
                           std::span<const std::uint32_t> host_sizes,
                           std::span<const std::uint32_t> template_sizes) {
  const std::uint16_t logical = attempt.programs[tile].tile;
  const std::uint32_t plan_end = attempt.exchange_plans[tile].plan_end;
  const AddressRanges& footprints = attempt.footprints[tile];
  // Tried in this order, each with the tile's footprints still deciding what the interleaved
  // element holds.
  const AddressRanges* tries[] = {&footprints, &attempt.fixed[tile], &attempt.immovable[tile]};
  for (std::size_t i = 0;; ++i) {
    try {
      return pack_once(logical, *tries[i], footprints, plan_end, reserved, host_sizes, template_sizes);
    } catch (const RuntimeError&) {
      // Failures of earlier tries are dropped; only the last one reaches the caller.
      if (i + 1 == std::size(tries)) throw;
    }
  }
}

// Reserved memory is the tile's code elements, its host pool when it has one, and the elements the
// plan area reaches.
AddressRanges reserved_ranges(const PlacedAttempt& attempt, std::size_t tile) {
  AddressRanges reserved = attempt.executable_elements[tile];
  if (attempt.host_pools[tile]) reserved.push_back(*attempt.host_pools[tile]);
  const AddressRanges plan_area = effective_element_reservations(
      true, AddressRange{tm::kPlanAreaStart, attempt.exchange_plans[tile].plan_end});
  reserved.insert(reserved.end(), plan_area.begin(), plan_area.end());
  return merge_address_ranges(std::move(reserved));
}

std::uint32_t relocated(const std::map<std::uint32_t, std::uint32_t>& map, std::uint32_t address) {
  const auto found = map.find(address);
  // Every address rewritten must have been placed; one missing from the map ends the attempt.
  if (found == map.end()) fail("missing relocation for static object 0x{:x}", address);
  return found->second;
}

void relocate_host_plans(TileHostPlans& plans, const std::map<std::uint32_t, std::uint32_t>& map,
                         AddressRange runtime_area) {
  // The new plan end is the furthest end among the relocated ranges, never below the placed
  // runtime area's end.
  std::uint32_t end = runtime_area.end;
  const auto move_range = [&](HostPlanRange& range) {
    const std::uint32_t start = relocated(map, range.start);
    // Only the start moves; 0x50000..0x50040 relocated to 0x60000 becomes 0x60000..0x60040.
    range = {start, start + (range.end - range.start)};
    end = std::max(end, range.end);
  };
  for (HostPlanRange& range : plans.program_ranges) move_range(range);
  for (HostPlanRange& range : plans.data_ranges) move_range(range);
  for (std::uint32_t& address : plans.program_addresses) address = relocated(map, address);
  // Copies and references not marked present keep their addresses untouched.
  for (HostPacketCopy& copy : plans.packet_copies)
    if (copy.present != 0) copy.source = relocated(map, copy.source);
  for (HostRunReference& reference : plans.run_references)
    if (reference.present != 0) reference.address = relocated(map, reference.address);
  // Without program ranges the idle program address may equal the runtime area's start, which is
  // not a key of the map.
  if (!plans.program_ranges.empty()) plans.idle_program_address = relocated(map, plans.idle_program_address);
  plans.plan_end = end;
}

std::vector<std::uint32_t> stream_addresses(const sc::StaticTemplatePlan& plan, std::size_t transition,
                                            std::uint32_t address) {
  // The record length comes from the first record; no records give 0.
  const std::size_t n = plan.records.empty() ? 0 : plan.records.front().size();
  std::vector<std::uint32_t> addresses;
  // The cursor is 64-bit so the overflow checks can see a stream passing 0xffffffff; each segment
  // starts 4 bytes per word after the last, so 0x60000 plus 3 words gives 0x6000c.
  std::uint64_t cursor = address;
  for (const sc::RecordSegment& segment : sc::template_record_segments(n, plan.first_segment_words)) {
    if (cursor > 0xffffffffu) fail("static patch pair address overflow");
    addresses.push_back(static_cast<std::uint32_t>(cursor));
    const auto words = narrow<std::uint32_t>(sc::template_patch_storage_words_range(
        segment.start, segment.end, plan.transition_patches[transition]));
    if (words > kMaxStreamWords) fail("static patch pair size overflow");
    cursor += 4 * std::uint64_t{words};
  }
  return addresses;
}

void write_template_addresses(std::vector<sc::StaticTemplatePlan>& plans, const TileTemplateObjects& listed,
                              std::span<const std::optional<std::uint32_t>> addresses) {
  for (std::size_t i = 0; i < listed.objects.size(); ++i) {
    const TemplateDataObject& object = listed.objects[i];
    sc::StaticTemplatePlan& plan = plans[object.plan];
    // Objects with no words were not packed and get kAbsentTemplateTable.
    const std::uint32_t address = addresses[i].value_or(kAbsentTemplateTable);
    switch (object.kind) {
      case Kind::FirstRecord:
        // Every record of the plan shares the one table address.
        plan.first_segment_addresses.assign(plan.records.size(), address);
        break;
      case Kind::SecondRecord:
        plan.second_segment_addresses.assign(plan.records.size(), address);
        break;
      case Kind::PatchTable:
        plan.patch_table_address = address;
        break;
      case Kind::SharedValues:
        plan.shared_table_address = address;
        break;
      // Patch pair addresses are written per transition in the loop below, through
      // pair_of_transition.
      case Kind::PatchPair:
        break;
    }
  }
  for (std::size_t p = 0; p < plans.size(); ++p) {
    sc::StaticTemplatePlan& plan = plans[p];
    // One empty list per transition; a transition whose pair was not placed keeps it empty.
    plan.patch_stream_addresses.assign(plan.transition_patches.size(), {});
    for (std::size_t t = 0; t < plan.transition_patches.size(); ++t) {
      const std::optional<std::uint32_t>& address = addresses[listed.pair_of_transition[p][t]];
      if (address) plan.patch_stream_addresses[t] = stream_addresses(plan, t, *address);
    }
  }
}

void log_static_runtime(const TileStaticData& data, const TileHostPlans& plans) {
  std::vector<ipu_common::log::Field> fields{{"ranges", ranges_text(data.static_runtime)}};
  if (!plans.program_ranges.empty())
    fields.emplace_back("first_plan", hex(plans.program_ranges.front().start));
  for (const HostPacketCopy& copy : plans.packet_copies) {
    if (copy.present == 0) continue;
    fields.emplace_back("first_packet", hex(copy.source));
    break;
  }
  for (const HostRunReference& reference : plans.run_references) {
    if (reference.present == 0) continue;
    fields.emplace_back("first_run_table", hex(reference.address));
    break;
  }
  // Both fields report the runtime base.
  fields.emplace_back("worker_sync", hex(data.runtime_base));
  fields.emplace_back("completion", hex(data.runtime_base));
  ipu_common::log::emit({ipu_common::log::Level::Info, "ipu_runtime", "packed unified static runtime",
                         std::move(fields), __FILE__, __LINE__});
}

TileStaticData place_tile_static_data(PlacedAttempt& attempt, std::size_t tile) {
  const std::uint16_t logical = attempt.programs[tile].tile;
  TileHostPlans& host = attempt.host.tiles[tile];
  std::vector<sc::StaticTemplatePlan>& plans = attempt.exchange_plans[tile].template_plans;
  const std::uint32_t plan_end = attempt.exchange_plans[tile].plan_end;

  // Stage 8: the runtime area and the template objects.
  const AddressRange runtime_area = host_runtime_area(host.plan_end);
  const TileTemplateObjects listed = list_template_objects(plans);
  if (logical == 0) log_template_objects(plans, listed);

  // Stage 9: the objects, their room and their placement.
  AddressRanges host_ranges;
  // Order matters: program ranges, data ranges, then the runtime area last, matching packed.host
  // by position.
  for (const HostPlanRange& range : host.program_ranges) host_ranges.push_back({range.start, range.end});
  for (const HostPlanRange& range : host.data_ranges) host_ranges.push_back({range.start, range.end});
  host_ranges.push_back(runtime_area);
  std::vector<std::uint32_t> host_sizes;
  for (const AddressRange& range : host_ranges) host_sizes.push_back(range.size());
  std::vector<std::uint32_t> template_sizes;
  std::vector<std::size_t> sized;
  for (std::size_t i = 0; i < listed.objects.size(); ++i) {
    // Zero-word objects get no room; sized maps each template size back to its object's index.
    if (listed.objects[i].words == 0) continue;
    template_sizes.push_back(static_cast<std::uint32_t>(4 * listed.objects[i].words));
    sized.push_back(i);
  }
  TileStaticData data;
  data.reserved = reserved_ranges(attempt, tile);
  const Packed packed = pack_with_fallbacks(attempt, tile, data.reserved, host_sizes, template_sizes);
  data.placed = packed.host;
  data.placed.insert(data.placed.end(), packed.templates.begin(), packed.templates.end());
  // A placed range that breaks the separation from the code elements ends the attempt with that
  // error.
  if (auto error =
          validate_data_element_separation(logical, data.placed, attempt.executable_elements[tile])) {
    throw *error;
  }
  // Merged only after the validation, which sees the individual placed ranges.
  data.placed = merge_address_ranges(std::move(data.placed));

  // The host plans (the runtime area, last, is tracked by position: it may
  // start where an empty layout's idle program does).
  for (std::size_t i = 0; i + 1 < host_ranges.size(); ++i)
    data.relocation[host_ranges[i].start] = packed.host[i].start;
  // Last in host_sizes, so last in packed.host.
  const AddressRange placed_runtime = packed.host.back();
  relocate_host_plans(host, data.relocation, placed_runtime);
  data.runtime_base = placed_runtime.start;

  std::vector<std::optional<std::uint32_t>> addresses(listed.objects.size());
  for (std::size_t k = 0; k < sized.size(); ++k) addresses[sized[k]] = packed.templates[k].start;
  write_template_addresses(plans, listed, addresses);

  AddressRanges runtime = data.placed;
  // The static runtime also covers the plan area and everything above the data window.
  runtime.push_back({tm::kPlanAreaStart, plan_end});
  runtime.push_back(kTopOfSram);
  data.static_runtime = merge_address_ranges(std::move(runtime));
  if (logical == 0) log_static_runtime(data, host);
  return data;
}

}  // namespace

// Tiles are placed one after another; each call rewrites the tile's host plans and template plans
// inside the attempt.
std::vector<TileStaticData> place_static_data(PlacedAttempt& attempt) {
  std::vector<TileStaticData> tiles;
  tiles.reserve(attempt.programs.size());
  for (std::size_t tile = 0; tile < attempt.programs.size(); ++tile)
    tiles.push_back(place_tile_static_data(attempt, tile));
  return tiles;
}

}  // namespace ipu_runtime
