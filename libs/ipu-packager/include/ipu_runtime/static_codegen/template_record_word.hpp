// Words of a template's tables and the patches between them.
// StaticTemplateRecordWord is one 32-bit word of an instance record or of the
// shared table: a plain value, or a device symbol whose address becomes the
// value when the tables are written. StaticTemplatePatchValue is the change
// of one record word from one instance to the next; a patch list is a
// transition's changes in ascending word order. Template planning makes them,
// the patch streams serialise them, the plan validations read them.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ipu_runtime::static_codegen {

struct StaticTemplateRecordWord {
  struct Value {
    std::uint32_t value = 0;
    friend bool operator==(const Value&, const Value&) = default;
  };
  struct Symbol {
    std::string name;
    friend bool operator==(const Symbol&, const Symbol&) = default;
  };

  std::variant<Value, Symbol> word;

  static StaticTemplateRecordWord value(std::uint32_t v) { return {Value{v}}; }
  static StaticTemplateRecordWord symbol(std::string name) { return {Symbol{std::move(name)}}; }

  bool is_value() const noexcept { return std::holds_alternative<Value>(word); }
  // The value of a Value word (nullptr for a Symbol) and the reverse.
  const std::uint32_t* as_value() const noexcept;
  const std::string* as_symbol() const noexcept;

  // Equal when of the same form with the same value or the same text.
  friend bool operator==(const StaticTemplateRecordWord&, const StaticTemplateRecordWord&) = default;

  template <typename H>
  friend H AbslHashValue(H h, const StaticTemplateRecordWord& w) {
    if (const auto* v = std::get_if<Value>(&w.word)) return H::combine(std::move(h), 0, v->value);
    return H::combine(std::move(h), 1, std::get<Symbol>(w.word).name);
  }

  // "Value(0x1000)" or "Symbol(veltra_gelu_f16)".
  friend std::ostream& operator<<(std::ostream& out, const StaticTemplateRecordWord& w);
};

using StaticTemplateRecord = std::vector<StaticTemplateRecordWord>;

// Turns a record word into its 32-bit value; a Symbol is looked up in the
// linked image's symbols. Its own errors pass through the callers unchanged.
using StaticTemplateResolver = std::function<std::uint32_t(const StaticTemplateRecordWord&)>;

struct StaticTemplatePatchValue {
  // new − old as a signed 16-bit difference in two's complement.
  struct Narrow {
    std::uint16_t delta = 0;
    friend bool operator==(const Narrow&, const Narrow&) = default;
  };
  // new − old modulo 2^32, when the difference does not fit 16 signed bits.
  struct Wide {
    std::uint32_t delta = 0;
    friend bool operator==(const Wide&, const Wide&) = default;
  };
  // A change involving a symbol: the delta is resolve(to) − resolve(from).
  struct Symbolic {
    StaticTemplateRecordWord from;
    StaticTemplateRecordWord to;
    friend bool operator==(const Symbolic&, const Symbolic&) = default;
  };

  std::variant<Narrow, Wide, Symbolic> change;

  static StaticTemplatePatchValue narrow(std::uint16_t delta) { return {Narrow{delta}}; }
  static StaticTemplatePatchValue wide(std::uint32_t delta) { return {Wide{delta}}; }
  static StaticTemplatePatchValue symbolic(StaticTemplateRecordWord from, StaticTemplateRecordWord to) {
    return {Symbolic{std::move(from), std::move(to)}};
  }

  bool is_narrow() const noexcept { return std::holds_alternative<Narrow>(change); }

  // The 32-bit delta the stream carries: a Narrow delta sign-extended, a
  // Wide one as it is, a Symbolic one resolved (the resolver's error passes).
  std::uint32_t delta(const StaticTemplateResolver& resolve) const;

  friend bool operator==(const StaticTemplatePatchValue&, const StaticTemplatePatchValue&) = default;
  friend std::ostream& operator<<(std::ostream& out, const StaticTemplatePatchValue& p);
};

// The change of record word `word`.
struct StaticTemplatePatch {
  std::uint16_t word = 0;
  StaticTemplatePatchValue value;
  friend bool operator==(const StaticTemplatePatch&, const StaticTemplatePatch&) = default;
};

// One transition's changes, in ascending word order.
using StaticTemplatePatchList = std::vector<StaticTemplatePatch>;

// The patch that turns `from` into `to` (equal words need none): Narrow when
// both are values whose signed difference lies in −32768..32767, Wide for
// other values, Symbolic when a symbol is involved.
StaticTemplatePatchValue template_patch_between(const StaticTemplateRecordWord& from,
                                                const StaticTemplateRecordWord& to);

}  // namespace ipu_runtime::static_codegen
