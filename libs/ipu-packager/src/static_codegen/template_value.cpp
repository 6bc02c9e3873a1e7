/*
 * Prints a template value by its kind bits: 0 as an immediate, 1 as a record slot, 2 as a shared
 * slot and 3 as none; any other kind prints its raw bits and slot.
 */
#include "ipu_runtime/static_codegen/template_value.hpp"

#include <fmt/format.h>

namespace ipu_runtime::static_codegen {

std::ostream& operator<<(std::ostream& out, StaticTemplateValue value) {
  switch (value.kind_bits()) {
    case 0:
      return out << fmt::format("Immediate({:#x})", value.immediate_value());
    case 1:
      return out << fmt::format("Record({})", value.slot());
    case 2:
      return out << fmt::format("Shared({})", value.slot());
    case 3:
      return out << "None";
    default:
      return out << fmt::format("Kind{}(slot {})", value.kind_bits(), value.slot());
  }
}

}  // namespace ipu_runtime::static_codegen
