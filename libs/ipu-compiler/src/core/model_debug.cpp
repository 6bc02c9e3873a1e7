// Debug forms of the schedule model's value types.
#include <ostream>

#include <fmt/format.h>

#include "ipu_compiler/core/allocation_record.hpp"
#include "ipu_compiler/core/kernel_abi.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/tensor_id.hpp"

namespace ipu_compiler {

// Prints the raw id value, for example TensorId(7).
std::string debug_string(TensorId id) { return fmt::format("TensorId({})", id.value); }

std::string debug_string(const KernelOperand& operand) {
  // Output operands print no index. Inputs print theirs, for example Input(1).
  if (operand.is_output()) return "Output";
  return fmt::format("Input({})", operand.index);
}

std::string debug_string(const AllocationKind& kind) {
  switch (kind.tag()) {
    case AllocationKind::Tag::Home:
      return "Home";
    case AllocationKind::Tag::HomeAlias:
      // The doubled braces are literal braces in fmt, so this prints, for example, HomeAlias {
      // source: TensorId(3) }.
      return fmt::format("HomeAlias {{ source: {} }}", debug_string(kind.source()));
    case AllocationKind::Tag::ExchangeStaging:
      return fmt::format("ExchangeStaging {{ phase: {} }}", kind.phase());
  }
  // Reached only for a Tag outside the three listed.
  return "Home";
}

// Each stream operator forwards to debug_string, so streamed and formatted forms match.
std::ostream& operator<<(std::ostream& out, TensorId id) { return out << debug_string(id); }
std::ostream& operator<<(std::ostream& out, const KernelOperand& operand) {
  return out << debug_string(operand);
}
std::ostream& operator<<(std::ostream& out, const AllocationKind& kind) { return out << debug_string(kind); }

}  // namespace ipu_compiler

namespace ipu_compiler::rowwise {

std::ostream& operator<<(std::ostream& out, const RowShardPlacement& shard) {
  return out << debug_string(shard);
}

// Prints every placement field, with the tensor in its own TensorId debug form.
std::string debug_string(const RowShardPlacement& shard) {
  return fmt::format(
      "RowShardPlacement {{ tile: {}, row_start: {}, rows: {}, columns: {}, tensor: {}, "
      "address: {} }}",
      shard.tile, shard.row_start, shard.rows, shard.columns, ipu_compiler::debug_string(shard.tensor),
      shard.address);
}

}  // namespace ipu_compiler::rowwise
