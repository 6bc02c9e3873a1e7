// Region orders and the encoder memory policy.
#include "marwen/memory_regions.hpp"

#include "comma_list.hpp"
#include "marwen/run_error.hpp"
#include "marwen/variables.hpp"

namespace marwen {

using ipu_compiler::Ipu21SramElement;

// Resident data tries the high ordinary region first and transient data the low one; each order
// lists all three regions.
RegionOrder default_resident_order() {
  return {Ipu21SramElement::OrdinaryHigh, Ipu21SramElement::OrdinaryLow, Ipu21SramElement::Interleaved};
}

RegionOrder default_transient_order() {
  return {Ipu21SramElement::OrdinaryLow, Ipu21SramElement::Interleaved, Ipu21SramElement::OrdinaryHigh};
}

// If the variable is unset, fallback comes back unchanged. Otherwise each comma-separated piece is
// trimmed and matched exactly: "ordinary-low, interleaved" gives OrdinaryLow then Interleaved.
// Repeats are kept, and any other piece stops the run naming the variable.
RegionOrder memory_region_order(const Environment& env, std::string_view name, const RegionOrder& fallback) {
  auto text = env.text(name);
  if (!text) return fallback;
  RegionOrder order;
  for (const auto raw_piece : split_at_commas(*text)) {
    const auto piece = trim_unicode_space(raw_piece);
    if (piece == "ordinary-low") {
      order.push_back(Ipu21SramElement::OrdinaryLow);
    } else if (piece == "interleaved") {
      order.push_back(Ipu21SramElement::Interleaved);
    } else if (piece == "ordinary-high") {
      order.push_back(Ipu21SramElement::OrdinaryHigh);
    } else {
      fail_config(
          "invalid IPU21 SRAM region {} in {}; expected a comma-separated list of ordinary-low, "
          "interleaved and ordinary-high",
          piece, name);
    }
  }
  return order;
}

ipu_compiler::MemoryPolicy encoder_memory_policy(const Environment& env) {
  // Each order can be set by its own variable, independently of the other, while the range stays
  // the fixed encoder SRAM bounds.
  const auto resident = memory_region_order(env, vars::kResidentOrder, default_resident_order());
  const auto transient = memory_region_order(env, vars::kTransientOrder, default_transient_order());
  return ipu_compiler::MemoryPolicy::ipu21(kEncoderSramBase, kEncoderSramLimit, resident, transient);
}

}  // namespace marwen
