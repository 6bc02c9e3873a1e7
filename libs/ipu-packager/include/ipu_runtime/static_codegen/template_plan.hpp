// StaticTemplatePlan: one repeated region compiled for one tile into a shared
// body. The body's steps read what differs between instances through
// StaticTemplateValues from a per-instance record (rewritten in place between
// instances by the transition patches) or from the shared table. Template
// planning builds the plans; compaction, the emitter, the patch streams and
// the plan validations read them; the packager overwrites the provisional
// table addresses once it places the tables in tile memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ipu_compiler/core/kernel_abi.hpp"
#include "ipu_runtime/static_codegen/template_record_word.hpp"
#include "ipu_runtime/static_codegen/template_value.hpp"

namespace ipu_runtime::static_codegen {

// A half-open range of tile-program step indices [start, end).
struct StepRange {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const noexcept { return end - start; }
  bool empty() const noexcept { return start == end; }
  friend bool operator==(const StepRange&, const StepRange&) = default;
};

// The sender patch of one exchange step: the packager clears the address
// field of the plan's first send word and this restores it.
struct SenderPatch {
  std::uint32_t address = 0;  // of the word in tile memory: plan address + 4 × word
  std::uint32_t value = 0;    // the complete send word
  std::uint16_t word = 0;     // its index in the plan
  friend bool operator==(const SenderPatch&, const SenderPatch&) = default;
};

// A plan word that differs between instances and the value that holds it.
struct StaticTemplateWordPatch {
  std::uint16_t word = 0;
  StaticTemplateValue value;
  friend bool operator==(const StaticTemplateWordPatch&, const StaticTemplateWordPatch&) = default;
};

struct StaticTemplateStep {
  // One exchange epoch: the k-th exchange step of its phase in every instance.
  struct Exchange {
    std::vector<StaticTemplateWordPatch> word_patches;  // ascending word index
    StaticTemplateValue plan_address;
    StaticTemplateValue barrier;        // 1: call the worker barrier first
    StaticTemplateValue patch_address;  // None: no sender patch, or all patch the same word
    StaticTemplateValue patch_value;    // None: no instance has a sender patch
    std::uint16_t has_patch = 0;        // 1 when some instance has a sender patch
    std::uint16_t patch_word = 0;       // word of the first instance's sender patch
    friend bool operator==(const Exchange&, const Exchange&) = default;
  };
  // One kernel call of a compute phase's merged call sequence.
  struct Compute {
    std::string kernel;  // codelet name, without the symbol prefix
    // Output address, input addresses, then the scalar arguments.
    std::vector<StaticTemplateValue> operands;
    StaticTemplateValue presence;      // None when every instance makes the call
    StaticTemplateValue kernel_value;  // None: call "veltra_" + kernel directly
    std::uint64_t input_count = 0;
    std::optional<ipu_compiler::KernelAbi> abi;
    friend bool operator==(const Compute&, const Compute&) = default;
  };
  // A compute phase in which no instance calls a kernel on this tile.
  struct PhaseMarker {
    friend bool operator==(const PhaseMarker&, const PhaseMarker&) = default;
  };

  std::variant<Exchange, Compute, PhaseMarker> step;

  friend bool operator==(const StaticTemplateStep&, const StaticTemplateStep&) = default;
};

// Per body step while planning: the program step each instance's copy of it
// is, or none.
using StaticTemplateSourceMap = std::vector<std::optional<std::size_t>>;

struct StaticTemplatePlan {
  std::string name;
  // Step ranges of the instances, contiguous; after compaction the single
  // range of the placeholder step.
  std::vector<StepRange> instances;
  std::vector<std::uint32_t> first_segment_addresses;   // one per instance, all equal
  std::vector<std::uint32_t> second_segment_addresses;  // record address + 4 × first_segment_words
  // One record per instance, all of the same length: the record while that
  // instance runs.
  std::vector<StaticTemplateRecord> records;
  // Per transition, per non-empty record segment: where its stream is stored.
  std::vector<std::vector<std::uint32_t>> patch_stream_addresses;
  // Transition 0 is empty; transition i turns record i − 1 into record i; a
  // last one, when the program repeats, turns the last record into record 0.
  std::vector<StaticTemplatePatchList> transition_patches;
  std::vector<StaticTemplateRecordWord> shared_values;    // by Shared slot
  std::vector<StaticTemplateStep> steps;                  // the body in execution order
  std::vector<StaticTemplateValue> before_sample_values;  // one per body step
  std::vector<StaticTemplateValue> after_sample_values;   // one per body step
  std::uint64_t exchange_step_count = 0;                  // set by compaction
  std::uint32_t patch_table_address = 0;
  std::uint32_t shared_table_address = 0;
  std::uint16_t first_segment_words = 0;

  friend bool operator==(const StaticTemplatePlan&, const StaticTemplatePlan&) = default;
};

// Words in the first record segment of a record of `record_words` words: the
// larger half, n − ⌊n / 2⌋.
constexpr std::size_t first_segment_words_for(std::size_t record_words) {
  return record_words - record_words / 2;
}

// A word range [start, end) of a record.
struct RecordSegment {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const RecordSegment&, const RecordSegment&) = default;
};

// The non-empty record segments [0, h) and [h, n), in this order (h is
// clamped to n).
std::vector<RecordSegment> template_record_segments(std::size_t record_words,
                                                    std::size_t first_segment_words);

}  // namespace ipu_runtime::static_codegen
