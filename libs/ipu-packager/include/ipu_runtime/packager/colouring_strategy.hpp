// The offline SRAM colouring strategies of allocation compaction: the eight
// orders in which one tile's movable allocations are placed, tried one after
// another until one places them all. Each says which class (resident or
// transient) goes first, whether lifetimes order the queue and when the
// free-region search takes the best-fitting gap instead of the first.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ipu_runtime {

enum class OfflineSramColoringStrategy : std::uint8_t {
  ResidentLifetimeFirst,
  TransientSizeFirst,
  ResidentSizeFirst,
  GlobalSizeFirst,
  GlobalBestFit,
  TransientLifetimeFirst,
  TransientBestFit,
  ResidentBestFit,
};

// Every strategy, in the order compaction tries them.
inline constexpr std::array<OfflineSramColoringStrategy, 8> kOfflineSramColoringStrategies{
    OfflineSramColoringStrategy::ResidentLifetimeFirst, OfflineSramColoringStrategy::TransientSizeFirst,
    OfflineSramColoringStrategy::ResidentSizeFirst,     OfflineSramColoringStrategy::GlobalSizeFirst,
    OfflineSramColoringStrategy::GlobalBestFit,         OfflineSramColoringStrategy::TransientLifetimeFirst,
    OfflineSramColoringStrategy::TransientBestFit,      OfflineSramColoringStrategy::ResidentBestFit,
};

// The strategy's name ("ResidentLifetimeFirst", ...), also its debug form.
std::string_view strategy_name(OfflineSramColoringStrategy strategy) noexcept;

enum class ClassOrder : std::uint8_t { ResidentFirst, TransientFirst, Global };
enum class LifetimeKey : std::uint8_t { None, TransientLiveFrom, EveryLiveFrom };
enum class BestFit : std::uint8_t { Never, ResidentOnly, Always };

struct ColoringStrategyRules {
  ClassOrder classes = ClassOrder::Global;
  LifetimeKey lifetime = LifetimeKey::None;
  // Applies only when resident tensors may move; otherwise first fit.
  BestFit best_fit = BestFit::Never;
};

ColoringStrategyRules strategy_rules(OfflineSramColoringStrategy strategy) noexcept;

}  // namespace ipu_runtime
