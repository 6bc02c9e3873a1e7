/*
 * Maps each offline SRAM colouring strategy to a display name and to its rules. The rules say
 * which allocation class goes first, which lifetime key orders allocations, and when best fit
 * applies. A value outside the listed cases gets the name "Unknown" and default-constructed rules.
 */
#include "ipu_runtime/packager/colouring_strategy.hpp"

namespace ipu_runtime {

std::string_view strategy_name(OfflineSramColoringStrategy strategy) noexcept {
  using S = OfflineSramColoringStrategy;
  switch (strategy) {
    case S::ResidentLifetimeFirst:
      return "ResidentLifetimeFirst";
    case S::TransientSizeFirst:
      return "TransientSizeFirst";
    case S::ResidentSizeFirst:
      return "ResidentSizeFirst";
    case S::GlobalSizeFirst:
      return "GlobalSizeFirst";
    case S::GlobalBestFit:
      return "GlobalBestFit";
    case S::TransientLifetimeFirst:
      return "TransientLifetimeFirst";
    case S::TransientBestFit:
      return "TransientBestFit";
    case S::ResidentBestFit:
      return "ResidentBestFit";
  }
  return "Unknown";
}

ColoringStrategyRules strategy_rules(OfflineSramColoringStrategy strategy) noexcept {
  using S = OfflineSramColoringStrategy;
  switch (strategy) {
    case S::ResidentLifetimeFirst:
      // Only ResidentLifetimeFirst and TransientLifetimeFirst set a lifetime key. The two
      // TransientFirst strategies not named BestFit use best fit only for resident allocations.
      return {ClassOrder::ResidentFirst, LifetimeKey::TransientLiveFrom, BestFit::Never};
    case S::TransientSizeFirst:
      return {ClassOrder::TransientFirst, LifetimeKey::None, BestFit::ResidentOnly};
    case S::ResidentSizeFirst:
      return {ClassOrder::ResidentFirst, LifetimeKey::None, BestFit::Never};
    case S::GlobalSizeFirst:
      return {ClassOrder::Global, LifetimeKey::None, BestFit::Never};
    case S::GlobalBestFit:
      // GlobalBestFit, TransientBestFit and ResidentBestFit are the only strategies with
      // BestFit::Always.
      return {ClassOrder::Global, LifetimeKey::None, BestFit::Always};
    case S::TransientLifetimeFirst:
      return {ClassOrder::TransientFirst, LifetimeKey::EveryLiveFrom, BestFit::ResidentOnly};
    case S::TransientBestFit:
      return {ClassOrder::TransientFirst, LifetimeKey::None, BestFit::Always};
    case S::ResidentBestFit:
      return {ClassOrder::ResidentFirst, LifetimeKey::None, BestFit::Always};
  }
  // Reached only for a value outside the listed enumerators.
  return {};
}

}  // namespace ipu_runtime
