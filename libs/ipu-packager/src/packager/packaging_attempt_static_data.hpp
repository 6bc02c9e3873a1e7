// The static data of a packaging attempt: per tile, the template tables and
// transition patch streams (identical patches stored once), the host plans
// with the tile's host runtime area (completion word at offset 0, workers'
// area at 0xe0), all packed into the SRAM that code, exchange plans and
// tensors leave free, and every address the host plans and template plans
// hold rewritten to where the data now lies. Nothing here moves the graph.
//
// The host plans describe their storage as program ranges and data ranges
// (packet data and run tables); each range is one object of the first
// packing pass, and every address the plans hold (phase programs, packet
// sources, run tables, the idle program) is the start of one of them. The
// plans hold no further sized objects: the second pass places only the
// template objects. No host executable objects join the code either, so the
// tile has no host pool and all of its host plans are static data.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/host_plan/tile_host_plans.hpp"
#include "ipu_runtime/packager/address_range.hpp"
#include "ipu_runtime/static_codegen/template_plan.hpp"
#include "packaging_attempt_products.hpp"

namespace ipu_runtime {

// Size of the per-tile host runtime area and the offset of its workers' area.
inline constexpr std::uint32_t kHostRuntimeAreaBytes = 0x6e0;
inline constexpr std::uint32_t kHostRuntimeWorkerOffset = 0xe0;
// Address given to a template table that takes no words.
inline constexpr std::uint32_t kAbsentTemplateTable = ipu_exchange::tile_memory::kWindowStart;

// One object of a tile's template data.
struct TemplateDataObject {
  enum class Kind : std::uint8_t { FirstRecord, SecondRecord, PatchPair, PatchTable, SharedValues };
  Kind kind = Kind::FirstRecord;
  std::size_t plan = 0;        // index of the template plan
  std::size_t transition = 0;  // PatchPair: the first transition that uses it
  std::uint64_t words = 0;
};

// The template objects of one tile in listed order, and per plan and
// transition the index of the patch pair object it uses.
struct TileTemplateObjects {
  std::vector<TemplateDataObject> objects;
  std::vector<std::vector<std::size_t>> pair_of_transition;
  std::size_t transitions = 0;
  std::size_t interned = 0;
};

// Lists the objects of kinds 0, 1, 3 and 4 of each plan and one patch pair
// per distinct transition patch. Two transitions share a pair when their
// patch lists are equal and the record tables are cut the same way (equal
// lists under a different cut serialise to different streams).
TileTemplateObjects list_template_objects(const std::vector<static_codegen::StaticTemplatePlan>& plans);

// Logs INFO "largest static template transition patch" (when the tile has a
// transition) and "compacted static template transition patches".
void log_template_objects(const std::vector<static_codegen::StaticTemplatePlan>& plans,
                          const TileTemplateObjects& listed);

// The host runtime area at the end of host plans ending at `plan_end`:
// 0x6e0 bytes from the plan end aligned up to 8. RuntimeError "static host
// runtime address overflow" when it would end beyond 32 bits.
AddressRange host_runtime_area(std::uint32_t plan_end);

// What stages 9 to 14 need of one tile's static data.
struct TileStaticData {
  AddressRanges reserved;        // host pool, code elements and plan-area elements
  AddressRanges placed;          // every placed static data object
  AddressRanges static_runtime;  // placed data, host plan ranges, plan area, top of SRAM
  std::map<std::uint32_t, std::uint32_t> relocation;
  std::uint32_t runtime_base = 0;  // = completion address
};

// Stages 8 and 9 for every tile in tile order: lists and places the static
// data, rewrites the attempt's host plans and template plans in place, and
// logs the events for logical tile 0.
std::vector<TileStaticData> place_static_data(PlacedAttempt& attempt);

}  // namespace ipu_runtime
