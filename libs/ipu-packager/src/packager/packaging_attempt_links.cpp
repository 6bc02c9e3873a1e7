/*
 * Chooses which support-library symbols each tile's link keeps, and links the preliminary support
 * images. base_retained_symbols gives the list every tile starts from. tile_retained_symbols adds
 * the tile's kernels and recorded needs, then sorts the list and removes duplicates.
 * link_preliminary_images links one image per distinct list into a single fixed region and records
 * each tile's image index.
 */
#include "packaging_attempt_links.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <string_view>
#include <variant>

#include "ipu_common/log.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"
#include "ipu_runtime/static_codegen/static_symbols.hpp"

namespace ipu_runtime {
namespace {

constexpr std::string_view kTarget = "ipu_runtime";
// Every preliminary image links into this one region, from the tile start address up to the
// interleaved memory start.
constexpr ipu_elf::ExecutableRegion kPreliminaryRegion{ipu_exchange::tile_memory::kTileStartAddress,
                                                       ipu_exchange::tile_memory::kInterleavedStart};

}  // namespace

// Four symbols always, plus two sampling symbols when profiled and the patch symbol when templates
// are used: four to seven names in all.
std::vector<std::string> base_retained_symbols(bool profiled, bool templates) {
  namespace symbols = static_codegen;
  std::vector<std::string> base{std::string(symbols::kWorkerBarrierSymbol),
                                std::string(symbols::kCompleteSymbol), std::string(symbols::kHostRunSymbol),
                                std::string(symbols::kRepeatCallSymbol)};
  if (profiled) {
    base.emplace_back(symbols::kSampleCycleSymbol);
    base.emplace_back(symbols::kSampleCycleNextSymbol);
  }
  if (templates) base.emplace_back(symbols::kTemplatePatchSymbol);
  return base;
}

std::vector<std::string> tile_retained_symbols(std::span<const std::string> base,
                                               const ipu_compiler::LoweredTileProgram& program,
                                               const TileSymbolNeeds& needs) {
  std::vector<std::string> retained(base.begin(), base.end());
  if (needs.compact_runs) retained.emplace_back(static_codegen::kExchangeComputeRunSymbol);
  // Many steps call the same few kernels: one symbol text per distinct kernel.
  absl::flat_hash_set<std::string_view> kernels;
  for (const ipu_compiler::LoweredTileStep& step : program.steps) {
    if (const auto* compute = std::get_if<ipu_compiler::LoweredComputeCommand>(&step)) {
      kernels.insert(compute->command->key->kernel);
    }
  }
  for (const std::string_view kernel : kernels) retained.push_back(static_codegen::kernel_symbol_name(kernel));
  retained.insert(retained.end(), needs.template_symbols.begin(), needs.template_symbols.end());
  retained.insert(retained.end(), needs.kernel_symbols.begin(), needs.kernel_symbols.end());
  // Sorting and removing duplicates makes the list canonical, so tiles that need the same symbols
  // produce equal vectors and share one preliminary link.
  std::sort(retained.begin(), retained.end());
  retained.erase(std::unique(retained.begin(), retained.end()), retained.end());
  return retained;
}

PreliminaryImages link_preliminary_images(std::span<const ipu_elf::ParsedObject* const> objects,
                                          std::span<const std::vector<std::string>> retained_by_tile) {
  PreliminaryImages result;
  result.image_of_tile.reserve(retained_by_tile.size());
  // Keyed on the whole list, so only identical lists share an image.
  absl::flat_hash_map<std::vector<std::string>, std::size_t> image_of_list;
  for (const std::vector<std::string>& retained : retained_by_tile) {
    // The offered index is the current image count, which the push below makes valid only for a
    // new list.
    auto [found, inserted] = image_of_list.try_emplace(retained, result.images.size());
    if (inserted) {
      ipu_elf::LinkOptions options;
      options.regions = {kPreliminaryRegion};
      options.entry = std::string(kSupportImageEntry);
      options.retained = retained;
      options.relocation_base = kSupportImageBase;
      result.images.push_back(ipu_elf::link(objects, options));
    }
    result.image_of_tile.push_back(found->second);
  }
  ipu_common::log::info(kTarget, "linked preliminary tile support images",
                        {{"tiles", static_cast<std::uint64_t>(retained_by_tile.size())}});
  return result;
}

}  // namespace ipu_runtime
