// Small schedules for the lowering tests: phases, transfers, kernel commands
// and allocation records built by name.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ipu_compiler/core/allocation_store.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_exchange/topology.hpp"
#include "support/compile_error_text.hpp"

namespace ipu_compiler::test {

// A live_until of kOpen marks a record that has not ended; it is the default end of home and alias
// records.
inline constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();

// With no staging address, lowering needs a staging record for the destination and fails with a
// missing staging address if none exists.
inline Transfer transfer(std::uint64_t tensor, std::uint16_t source, std::uint16_t destination,
                         std::uint32_t bytes, std::optional<std::uint32_t> staging = std::nullopt) {
  Transfer t;
  t.staging = staging;
  t.tensor = TensorId{tensor};
  t.bytes = bytes;
  t.source = source;
  t.destination = destination;
  return t;
}

std::shared_ptr<const KernelCommand> command(std::string kernel, std::uint16_t tile,
                                             std::vector<std::uint64_t> inputs, std::uint64_t output,
                                             std::optional<KernelAbi> abi = std::nullopt);

// An ABI touching `bytes` of every operand.
KernelAbi abi_of(std::uint32_t bytes, bool input_one_class = false);

// Starts with no phases and no records. Tests may also write schedule directly, as with
// tile_count.
class ScheduleBuilder {
 public:
  explicit ScheduleBuilder(std::uint16_t tile_count);

  std::size_t exchange(std::vector<Transfer> transfers);
  std::size_t compute(std::vector<std::shared_ptr<const KernelCommand>> commands);

  // Records; each returns the record's index.
  std::size_t home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                   std::uint64_t from = 0, std::uint64_t until = kOpen);
  std::size_t alias(std::uint64_t tensor, std::uint64_t source, std::uint16_t tile, std::uint32_t address,
                    std::uint32_t bytes, std::uint64_t from = 0, std::uint64_t until = kOpen);
  // Unlike home and alias, staging has no defaults: its phase and live range must always be given.
  std::size_t staging(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address, std::uint32_t bytes,
                      std::size_t phase, std::uint64_t from, std::uint64_t until);

  Schedule schedule;
};

using test_support::error_text;

// The C600 topology, built once for all lowering tests.
inline const ipu_exchange::Topology& c600() {
  // This is a function-local static, built on the first call and reused afterwards; C++ runs its
  // initialisation once, even across threads.
  static const ipu_exchange::Topology topology = ipu_exchange::Topology::c600();
  return topology;
}

}  // namespace ipu_compiler::test
