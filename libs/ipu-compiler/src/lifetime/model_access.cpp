/*
 * Renders an allocation kind as text, naming its source tensor or exchange phase where it has one.
 */
#include "lifetime/model_access.hpp"

#include <fmt/format.h>

namespace ipu_compiler::lifetime_detail {

std::string kind_text(const AllocationKind& kind) {
  switch (kind.tag()) {
    case AllocationKind::Tag::Home:
      return "Home";
    case AllocationKind::Tag::HomeAlias:
      // Doubled braces print as literal braces in fmt.
      return fmt::format("HomeAlias {{ source: {} }}", kind.source());
    case AllocationKind::Tag::ExchangeStaging:
      return fmt::format("ExchangeStaging {{ phase: {} }}", kind.phase());
  }
  // Reached only for a tag outside the three listed, and yields an empty string.
  return {};
}

}  // namespace ipu_compiler::lifetime_detail
