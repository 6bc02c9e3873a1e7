// Template patch streams: between two instances the device advances a
// template's record in place by applying one serialised stream per record
// segment (the static runtime's `veltra_static_template_patch` decodes it).
// Format, for a segment [start, end) and the patches whose word lies in it
// (offsets relative to start): the single word 0 when there is none; else a
// header (groups << 16 | base), `groups` change masks of 32 offsets each from
// `base`, one type bit per change (1: narrow), the narrow 16-bit deltas two
// per word (earlier in the low half), then one word per wide or symbolic
// delta. Template planning sizes the streams to lay them out, the packager
// checks with validate_template_transitions that replaying them rebuilds
// every instance record and then writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "ipu_runtime/static_codegen/static_symbols.hpp"
#include "ipu_runtime/static_codegen/template_plan.hpp"
#include "ipu_runtime/static_codegen/template_record_word.hpp"

namespace ipu_runtime::static_codegen {

// Words of the stream of segment [start, end): 1 when no patch lies in it,
// else 1 + groups + ⌈m / 32⌉ + ⌈narrow / 2⌉ + wide (m patches in all).
std::uint64_t template_patch_storage_words_range(std::size_t start, std::size_t end,
                                                 std::span<const StaticTemplatePatch> patches);

// The stream of segment [start, end). Symbolic deltas go through `resolve`,
// whose errors pass through. Patches are written in ascending offset order.
std::vector<std::uint32_t> serialize_template_patch_range(std::size_t start, std::size_t end,
                                                          std::span<const StaticTemplatePatch> patches,
                                                          const StaticTemplateResolver& resolve);

// Applies the stream at the front of `stream` to `segment` (the record
// segment's current words) as the device does, adding every delta modulo
// 2^32, and returns the number of words it consumed. RuntimeError, leaving
// the segment untouched: "static template patch is empty", "... has an
// invalid span", "... truncates changed masks", "... truncates type masks",
// "... truncates narrow values", "... wide size overflow", "... truncates
// wide values", "... writes beyond its record segment" (each "static template
// patch ...").
std::size_t apply_template_patch_stream(std::span<const std::uint32_t> stream,
                                        std::span<std::uint32_t> segment);

// Replays every transition from record 0 (the transition back to record 0
// excepted) through serialised streams of both record segments and compares
// the result with the next record. Passes a plan without records or with one
// instance. RuntimeError with the decoding messages above, "static template
// {name} transition {i} leaves {n} trailing patch words", or "static template
// {name} transition {i} reconstructs slot {s} as 0x{got:x}, expected
// 0x{want:x}"; the resolver's errors pass through.
void validate_template_transitions(const StaticTemplatePlan& plan, const StaticTemplateResolver& resolve);

// The packager's resolver: a Value as it is, a Symbol looked up in `symbols`
// (borrowed), RuntimeError "static template references missing {name}" when
// absent.
StaticTemplateResolver symbol_table_resolver(const StaticSymbols& symbols);

}  // namespace ipu_runtime::static_codegen
