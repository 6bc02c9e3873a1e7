// AllocationRecord and AllocationKind: one piece of SRAM on one tile (tensor,
// address, size, live phase range) and what it holds: the tensor's own
// storage (Home), a view into a source tensor's storage (HomeAlias) or the
// receive buffer of one exchange phase (ExchangeStaging). Kept in the
// AllocationStore; written by every planner, read by every pass.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <string>

#include "ipu_compiler/core/tensor_id.hpp"

namespace ipu_compiler {

// live_until of a record that lives to the end of the schedule.
inline constexpr std::uint64_t kOpenEnd = std::numeric_limits<std::uint64_t>::max();

class AllocationKind {
 public:
  enum class Tag : std::uint8_t { Home, HomeAlias, ExchangeStaging };

  constexpr AllocationKind() = default;  // Home
  static constexpr AllocationKind home() { return AllocationKind{}; }
  static constexpr AllocationKind home_alias(TensorId source) {
    AllocationKind k;
    k.tag_ = Tag::HomeAlias;
    k.source_ = source;
    return k;
  }
  static constexpr AllocationKind exchange_staging(std::size_t phase) {
    AllocationKind k;
    k.tag_ = Tag::ExchangeStaging;
    k.phase_ = phase;
    return k;
  }

  constexpr Tag tag() const noexcept { return tag_; }
  constexpr bool is_home() const noexcept { return tag_ == Tag::Home; }
  constexpr bool is_home_alias() const noexcept { return tag_ == Tag::HomeAlias; }
  // Home or HomeAlias.
  constexpr bool is_any_home() const noexcept { return tag_ != Tag::ExchangeStaging; }
  constexpr bool is_exchange_staging() const noexcept { return tag_ == Tag::ExchangeStaging; }
  // The aliased tensor (HomeAlias; TensorId(0) otherwise).
  constexpr TensorId source() const noexcept { return source_; }
  // The exchange phase (ExchangeStaging; 0 otherwise).
  constexpr std::size_t phase() const noexcept { return phase_; }

  friend constexpr bool operator==(const AllocationKind&, const AllocationKind&) = default;

 private:
  Tag tag_ = Tag::Home;
  TensorId source_{};
  std::size_t phase_ = 0;
};

// Debug form: "Home", "HomeAlias { source: TensorId(3) }",
// "ExchangeStaging { phase: 4 }".
std::string debug_string(const AllocationKind& kind);
std::ostream& operator<<(std::ostream& out, const AllocationKind& kind);

struct AllocationRecord {
  AllocationKind kind;
  TensorId tensor;
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  std::uint32_t bytes = 0;
  std::uint64_t live_from = 0;
  std::uint64_t live_until = kOpenEnd;  // exclusive; kOpenEnd = open end

  // address + bytes, saturating at 2^32 - 1. The record occupies
  // [address, end()) when address < end().
  constexpr std::uint32_t end() const noexcept {
    std::uint32_t out = 0;
    return __builtin_add_overflow(address, bytes, &out) ? std::numeric_limits<std::uint32_t>::max() : out;
  }
  constexpr bool occupies() const noexcept { return address < end(); }
  constexpr bool has_open_end() const noexcept { return live_until == kOpenEnd; }
  constexpr bool is_resident() const noexcept { return live_from == 0 && has_open_end(); }
  constexpr bool is_live_at(std::uint64_t phase) const noexcept {
    return live_from <= phase && phase < live_until;
  }
  // The live range meets the phase window [from, until).
  constexpr bool meets(std::uint64_t from, std::uint64_t until) const noexcept {
    return live_from < until && live_until > from;
  }

  friend constexpr bool operator==(const AllocationRecord&, const AllocationRecord&) = default;
};

}  // namespace ipu_compiler
