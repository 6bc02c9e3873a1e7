// Per-tile exchange plans: the exchange plan area of one tile, laid out from
// 0x58000 right above the exchange staging window. Each distinct exchange
// program of the tile's lowered program is stored once and every exchange
// step gets the address of its program; exchanges inside repeated template
// regions are made shareable between instances (sender patches, one padded
// shared slot per position whose instances differ). The same pass lets the
// control-code generator plan compact exchange/compute runs (their tables
// follow the plans) and the static template plans, and it lists the kernel
// entry symbols the tile's code calls. The packaging attempt and the static
// reservation estimate call it once per tile, tiles in parallel.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ipu_compiler/lowering/tile_program.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/static_codegen/exchange_compute_runs.hpp"
#include "ipu_runtime/static_codegen/template_plan.hpp"
#include "ipu_runtime/static_codegen/tile_emission.hpp"
#include "ipu_runtime/template_region/static_template_region.hpp"

namespace ipu_runtime {

// Programs start on multiples of this many bytes.
inline constexpr std::uint32_t kExchangePlanAlignment = 8;
// The return word that ends an exchange program; words after it are never stored.
inline constexpr std::uint32_t kExchangeReturnWord = 0x43a00000;

// One program stored in the plan area.
struct StoredExchangePlan {
  std::uint32_t address = 0;
  std::vector<std::uint32_t> words;

  friend bool operator==(const StoredExchangePlan&, const StoredExchangePlan&) = default;
};

struct TileExchangePlans {
  // One per exchange step of the program, in program order: the address of
  // the program that step runs.
  std::vector<std::uint32_t> plan_addresses;
  // Every stored program, ascending by address.
  std::vector<StoredExchangePlan> plans;
  std::vector<static_codegen::ExchangeComputeRun> compact_runs;
  std::vector<static_codegen::StaticTemplatePlan> template_plans;
  // "veltra_" + kernel of every kernel the tile's code calls, sorted, unique.
  std::vector<std::string> kernel_symbols;
  // End of the plan area (0x58000 with no exchange step and no run table).
  std::uint32_t plan_end = ipu_exchange::tile_memory::kPlanAreaStart;

  friend bool operator==(const TileExchangePlans&, const TileExchangePlans&) = default;
};

// Lays out the exchange plan area of one tile. `profile` (may be null) is the
// tile's profile code, handed to the template planner; `compact_runs_allowed`
// lets runs of alternating exchange and compute steps share one table;
// `repeated_invocations` says the graph runs more than once. Pure: keeps no
// state between calls. Throws RuntimeError "template exchange sequence is
// incomplete", "exchange plan address overflow", "exchange plan patch address
// overflow" or the integer-conversion error; the errors of the compact-run and
// template planners pass through.
TileExchangePlans plan_tile_exchange(const ipu_compiler::LoweredTileProgram& program,
                                     std::span<const StaticTemplateRegion> regions,
                                     const static_codegen::ProfileCode* profile, bool compact_runs_allowed,
                                     bool repeated_invocations);

// The device symbols a template plan's body needs: "veltra_" + kernel of
// every kernel call, and every symbol word of its records and shared values;
// sorted, unique.
std::vector<std::string> template_plan_symbols(const static_codegen::StaticTemplatePlan& plan);

}  // namespace ipu_runtime
