// Code of the static templates: the call site that replaces a template's
// instances in the main program (a loop that calls the body once per instance
// and applies the record patches between calls), the body subroutine (cut
// into pieces of at most 16384 bytes, reached by absolute jumps), the exchange
// trampoline all bodies of a tile share, and the loading of template values
// into registers. `emit` places the call sites and appends the trampoline and
// the bodies after the main program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu_runtime/static_codegen/generated_code.hpp"
#include "ipu_runtime/static_codegen/static_symbols.hpp"
#include "ipu_runtime/static_codegen/template_plan.hpp"
#include "ipu_runtime/static_codegen/tile_code.hpp"

namespace ipu_runtime::static_codegen {

// Largest piece of a template body: one executable memory element.
inline constexpr std::size_t kTemplatePieceBytes = 16384;
// A body piece holding this many words is closed before the next step.
inline constexpr std::size_t kTemplatePieceWords = 2048;

// Which record and table bases a step has loaded: the first segment in $1,
// the second in $9, the shared table in $10.
struct TemplateBaseFlags {
  bool first = false;
  bool second = false;
  bool shared = false;
};

// A word range [start, end) of the code.
struct WordRange {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const WordRange&, const WordRange&) = default;
};

// The trampoline: brz $0, L; call the worker barrier with link $7; L: setzi
// $10, R; br $8; R: br $9.
void emit_static_template_exchange(TileCode& code, std::uint32_t worker_barrier,
                                   const GeneratedCodeAddressing& addressing);

// The call site of `plan`; returns the index of its body-call placeholder.
std::size_t emit_static_template_call_site(TileCode& code, const StaticSymbols& symbols,
                                           const StaticTemplatePlan& plan,
                                           const GeneratedCodeAddressing& addressing);

// setzi $reg, R where R is the address of the word just after the setzi and
// one more word (the br that follows it), so the long setzi form is counted.
void emit_return_point(TileCode& code, std::uint8_t reg, const GeneratedCodeAddressing& addressing);

// The body of `plan`; returns its pieces. "static template profile map
// differs from its generated steps", "static template {name} has a
// {n}-byte code segment, exceeding the 16384-byte executable memory element".
std::vector<WordRange> emit_static_template_body(TileCode& code, const StaticTemplatePlan& plan,
                                                 const StaticSymbols& symbols, std::uint32_t trampoline,
                                                 const GeneratedCodeAddressing& addressing,
                                                 bool constant_segments,
                                                 std::span<const StaticTemplateValue> before_samples,
                                                 std::span<const StaticTemplateValue> after_samples);

// Loads `value` (not None) into $dest, loading record and table bases on
// demand. `first_segment_words` is h.
void emit_template_value(TileCode& code, StaticTemplateValue value, std::uint8_t dest,
                         std::uint32_t shared_table_address, std::uint16_t first_segment_words,
                         TemplateBaseFlags& bases);

// One per-step sample of a body step.
void emit_template_cycle_sample(TileCode& code, const StaticSymbols& symbols,
                                std::uint32_t shared_table_address, std::uint16_t first_segment_words,
                                StaticTemplateValue value, const GeneratedCodeAddressing& addressing);

// The patches of one transition after a body call: the next stream address
// from the patch table cursor into $3, then one `veltra_static_template_patch`
// call per segment ($7 = 0 first, 1 second). Nothing for no segments.
void emit_template_patches(TileCode& code, const StaticSymbols& symbols,
                           std::span<const RecordSegment> segments, std::uint16_t first_segment_words);

// True when all first and all second segment addresses are equal.
bool template_segments_are_constant(const StaticTemplatePlan& plan);

}  // namespace ipu_runtime::static_codegen
