// The record transitions of a planned template and the layout of its tables
// (record, patch streams, patch table) from a running address. Part of
// template planning.
#pragma once

#include <cstdint>
#include <vector>

#include "ipu_runtime/static_codegen/template_plan.hpp"

namespace ipu_runtime::static_codegen {

// Transition 0 empty, transition i from record i − 1 to record i and, with
// `repeats`, one from the last record back to record 0. The integer-conversion
// error for a changed word beyond index 0xFFFF.
std::vector<StaticTemplatePatchList> template_transitions(const std::vector<StaticTemplateRecord>& records,
                                                          bool repeats);

// Lays out the tables of `plan` (records and transitions set) from `running`:
// sets the segment addresses, first_segment_words, the patch stream addresses
// and the patch table address, and returns the running address after them.
// RuntimeError "static template record address overflow", "... patch size
// overflow", "... patch address overflow", "... patch table size overflow",
// "... patch table address overflow"; the integer-conversion error.
std::uint32_t lay_out_template_tables(StaticTemplatePlan& plan, std::uint32_t running);

}  // namespace ipu_runtime::static_codegen
