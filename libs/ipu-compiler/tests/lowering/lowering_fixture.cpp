/*
 * Builds the parts of small lowering schedules by name: phases go into schedule.phases and
 * allocation records into schedule.allocations. Each builder returns the index of what it added,
 * so a test can refer to it later. The home, alias and staging builders differ only in the
 * AllocationKind they hand to the shared push helper. Kernel commands are made through
 * make_specialization_key and make_kernel_command, with an optional ABI.
 */
#include "lowering_fixture.hpp"

#include <utility>

namespace ipu_compiler::test {
namespace {

std::size_t push(Schedule& schedule, AllocationKind kind, std::uint64_t tensor, std::uint16_t tile,
                 std::uint32_t address, std::uint32_t bytes, std::uint64_t from, std::uint64_t until) {
  schedule.allocations.push(AllocationRecord{.kind = kind,
                                             .tensor = TensorId{tensor},
                                             .tile = tile,
                                             .address = address,
                                             .bytes = bytes,
                                             .live_from = from,
                                             .live_until = until});
  // size - 1 right after the push is the index of the record just appended.
  return schedule.allocations.size() - 1;
}

}  // namespace

// Inputs become TensorIds in the given order, and the kernel name and optional ABI form the
// specialization key.
std::shared_ptr<const KernelCommand> command(std::string kernel, std::uint16_t tile,
                                             std::vector<std::uint64_t> inputs, std::uint64_t output,
                                             std::optional<KernelAbi> abi) {
  SpecializationKey key;
  key.kernel = std::move(kernel);
  key.abi = abi;
  KernelCommand c;
  for (std::uint64_t input : inputs) c.inputs.push_back(TensorId{input});
  c.key = make_specialization_key(std::move(key));
  c.output = TensorId{output};
  c.tile = tile;
  return make_kernel_command(std::move(c));
}

KernelAbi abi_of(std::uint32_t bytes, bool input_one_class) {
  KernelAbi abi;
  abi.input_one_class = input_one_class;
  // Every access field and every extra field gets the same byte count.
  abi.output_access = abi.input0_access = abi.input1_access = bytes;
  abi.output_extra = abi.input0_extra = abi.input1_extra = bytes;
  return abi;
}

ScheduleBuilder::ScheduleBuilder(std::uint16_t tile_count) { schedule.tile_count = tile_count; }

std::size_t ScheduleBuilder::exchange(std::vector<Transfer> transfers) {
  schedule.phases.emplace_back(Phase::Exchange{std::move(transfers)});
  return schedule.phases.size() - 1;
}

std::size_t ScheduleBuilder::compute(std::vector<std::shared_ptr<const KernelCommand>> commands) {
  // p is read before emplace_back, so it is the new phase's index; it is stored in the Compute
  // phase and also returned.
  const std::size_t p = schedule.phases.size();
  schedule.phases.emplace_back(Phase::Compute{std::move(commands), p});
  return p;
}

std::size_t ScheduleBuilder::home(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                                  std::uint32_t bytes, std::uint64_t from, std::uint64_t until) {
  return push(schedule, AllocationKind::home(), tensor, tile, address, bytes, from, until);
}

std::size_t ScheduleBuilder::alias(std::uint64_t tensor, std::uint64_t source, std::uint16_t tile,
                                   std::uint32_t address, std::uint32_t bytes, std::uint64_t from,
                                   std::uint64_t until) {
  // The alias's source tensor travels inside its AllocationKind.
  return push(schedule, AllocationKind::home_alias(TensorId{source}), tensor, tile, address, bytes, from,
              until);
}

std::size_t ScheduleBuilder::staging(std::uint64_t tensor, std::uint16_t tile, std::uint32_t address,
                                     std::uint32_t bytes, std::size_t phase, std::uint64_t from,
                                     std::uint64_t until) {
  // phase goes into the staging kind, separate from the live range from..until.
  return push(schedule, AllocationKind::exchange_staging(phase), tensor, tile, address, bytes, from, until);
}

}  // namespace ipu_compiler::test
