/*
 * Accessors, printing and patch arithmetic for record words and for the patch values that turn one
 * word into another. A record word holds either a numeric value or a symbol name.
 * template_patch_between compares two words and yields a narrow 16-bit delta, a wide 32-bit delta,
 * or a symbolic pair when either side is a symbol. delta turns any of these back into a 32-bit
 * amount to add.
 */
#include "ipu_runtime/static_codegen/template_record_word.hpp"

#include <fmt/format.h>

namespace ipu_runtime::static_codegen {

const std::uint32_t* StaticTemplateRecordWord::as_value() const noexcept {
  const auto* v = std::get_if<Value>(&word);
  return v ? &v->value : nullptr;
}

const std::string* StaticTemplateRecordWord::as_symbol() const noexcept {
  const auto* s = std::get_if<Symbol>(&word);
  return s ? &s->name : nullptr;
}

std::ostream& operator<<(std::ostream& out, const StaticTemplateRecordWord& w) {
  if (const auto* v = w.as_value()) return out << fmt::format("Value({:#x})", *v);
  // as_value returned null, so the word is treated as a symbol.
  return out << "Symbol(" << *w.as_symbol() << ")";
}

std::uint32_t StaticTemplatePatchValue::delta(const StaticTemplateResolver& resolve) const {
  if (const auto* n = std::get_if<Narrow>(&change)) {
    // Narrow deltas are sign-extended: 0xFFF0 becomes 0xFFFFFFF0, which is minus 16 modulo 2^32.
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(n->delta)));
  }
  if (const auto* w = std::get_if<Wide>(&change)) return w->delta;
  const auto& s = std::get<Symbolic>(change);
  // Symbolic deltas resolve both names and subtract with 32-bit wraparound, so adding the result
  // to the resolved from gives the resolved to.
  const std::uint32_t from = resolve(s.from);
  return resolve(s.to) - from;
}

std::ostream& operator<<(std::ostream& out, const StaticTemplatePatchValue& p) {
  if (const auto* n = std::get_if<StaticTemplatePatchValue::Narrow>(&p.change)) {
    return out << fmt::format("Narrow({:#06x})", n->delta);
  }
  if (const auto* w = std::get_if<StaticTemplatePatchValue::Wide>(&p.change)) {
    return out << fmt::format("Wide({:#x})", w->delta);
  }
  const auto& s = std::get<StaticTemplatePatchValue::Symbolic>(p.change);
  return out << "Symbolic(" << s.from << " -> " << s.to << ")";
}

StaticTemplatePatchValue template_patch_between(const StaticTemplateRecordWord& from,
                                                const StaticTemplateRecordWord& to) {
  const std::uint32_t* old_value = from.as_value();
  const std::uint32_t* new_value = to.as_value();
  if (old_value == nullptr || new_value == nullptr) return StaticTemplatePatchValue::symbolic(from, to);
  // The true difference, not the 32-bit wrapped one: 0 → 0xFFFFFFFF is Wide.
  const std::int64_t difference = std::int64_t{*new_value} - std::int64_t{*old_value};
  const auto delta = static_cast<std::uint32_t>(difference);
  // Example: 0x1000 to 0x0FF0 is -16 and is stored as Narrow(0xFFF0); 0xFFFFFFFF to 0 is
  // -0xFFFFFFFF and is stored as Wide(1), even though it wraps to 1.
  if (difference >= -32768 && difference <= 32767) {
    return StaticTemplatePatchValue::narrow(static_cast<std::uint16_t>(delta));
  }
  return StaticTemplatePatchValue::wide(delta);
}

}  // namespace ipu_runtime::static_codegen
