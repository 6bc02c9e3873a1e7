// The failure messages of allocation validation. They are built only when a
// check fails, and describe both sides of a conflict.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ipu_compiler/core/schedule.hpp"

namespace ipu_compiler::lifetime_detail {

[[noreturn]] void throw_outside_tile(const AllocationRecord& record, std::uint16_t tile_count);
[[noreturn]] void throw_address_overflow(const AllocationRecord& record);
// The alias at record index `alias` has no backing record of its source.
[[noreturn]] void throw_alias_not_backed(const Schedule& schedule, std::size_t alias);
// The record at index `added` starts while `conflict` is live and overlaps it.
[[noreturn]] void throw_overlap(const Schedule& schedule, std::size_t added, std::size_t conflict);

}  // namespace ipu_compiler::lifetime_detail
