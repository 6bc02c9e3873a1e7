/*
 * Emits the tile code of a static template: a call site that loops once per record, calling the
 * body and running patch segments between calls, and a body that replays the plan's exchange and
 * compute steps, split into pieces that each fit one executable memory element. Per-instance
 * values are loaded from record segments through base registers $1 and $9, shared values through
 * $10, and immediates by setzi. TemplateBaseFlags tracks which bases are already loaded, so each
 * is set once per straight-line stretch. Forward branches are written as brz placeholders and
 * completed once their target, the next word, is known.
 */
#include "ipu_runtime/static_codegen/template_emission.hpp"

#include <algorithm>
#include <variant>

#include "ipu_common/fatal.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"

namespace ipu_runtime::static_codegen {
namespace {

// Call-site frame slots (words from $11).
constexpr std::uint32_t kStoreSegmentWords[] = {0x4FB4F000, 0x4FB5F001, 0x4FB6F002, 0x4FB7F003};
constexpr std::uint32_t kStoreRemaining = 0x4FB2F004;
constexpr std::uint32_t kLoadRemaining = 0x01B2F004;
constexpr std::uint32_t kStorePatchCursor = 0x4FB2F005;
constexpr std::uint32_t kLoadPatchCursor = 0x01B2F005;
constexpr std::uint32_t kLoadStreamAddress = 0x0123F000;
// Body frame.
constexpr std::uint32_t kLoadSegmentsFromCallSite[] = {0x01B2F004, 0x01B3F005};
constexpr std::uint32_t kSaveBodyState[] = {0x4FB2F000, 0x4FB3F001, 0x4FB9F002};
constexpr std::uint32_t kLoadFirstBase = 0x01B1F000;
constexpr std::uint32_t kLoadSecondBase = 0x01B9F001;
constexpr std::uint32_t kLoadBodyReturn = 0x01B9F002;
constexpr std::uint32_t kReturnThroughR9 = 0x43900000;

// Completes the brz written at `index` to branch to the next word.
void complete_brz(TileCode& code, std::size_t index, std::uint8_t reg,
                  const GeneratedCodeAddressing& addressing) {
  // The target is the address of the word after the current end, so this must run right after the
  // code to be skipped is emitted.
  code.overwrite(index, encode_brz(reg, generated_address(addressing, code.size())));
}

std::size_t brz_placeholder(TileCode& code, std::uint8_t reg) {
  const std::size_t index = code.size();
  // The target field is left empty until complete_brz overwrites the word.
  code.raw(kBrzOpcode | (std::uint32_t{reg} << 20));
  return index;
}

void emit_exchange_step(TileCode& code, const StaticTemplatePlan& plan, const StaticSymbols& symbols,
                        std::uint32_t trampoline, const GeneratedCodeAddressing& addressing,
                        const StaticTemplateStep::Exchange& step, StaticTemplateValue before) {
  const std::uint16_t h = plan.first_segment_words;
  const std::uint32_t shared = plan.shared_table_address;
  code.raw(kExchangeEntryWord);
  emit_template_cycle_sample(code, symbols, shared, h, before, addressing);
  TemplateBaseFlags bases;
  if (!step.word_patches.empty()) {
    // Word patches store into plan words addressed through $8, which holds the plan address.
    emit_template_value(code, step.plan_address, 8, shared, h, bases);
    for (const auto& patch : step.word_patches) {
      emit_template_value(code, patch.value, 3, shared, h, bases);
      code.st32(3, 8, patch.word);
    }
  }
  if (!step.patch_value.is_none()) {
    emit_template_value(code, step.patch_value, 3, shared, h, bases);
    // A zero patch value skips the sender patch.
    const std::size_t skip = brz_placeholder(code, 3);
    // Bases loaded between the branch and its target are not loaded on the
    // path that skips them.
    const TemplateBaseFlags at_branch = bases;
    if (!step.patch_address.is_none()) {
      emit_template_value(code, step.patch_address, 8, shared, h, bases);
      code.st32(3, 8, 0);
    } else {
      if (step.has_patch != 1) ipu_common::fatal("template sender patch has no patch word");
      emit_template_value(code, step.plan_address, 8, shared, h, bases);
      code.st32(3, 8, step.patch_word);
    }
    complete_brz(code, skip, 3, addressing);
    bases = at_branch;
  }
  // $8 is reloaded because the patch path may have left the patch address in it.
  emit_template_value(code, step.plan_address, 8, shared, h, bases);
  // The barrier flag goes in $0 for the trampoline.
  emit_template_value(code, step.barrier, 0, shared, h, bases);
  code.call(trampoline, kRoutineLink);
}

void emit_compute_step(TileCode& code, const StaticTemplatePlan& plan, const StaticSymbols& symbols,
                       const GeneratedCodeAddressing& addressing, const StaticTemplateStep::Compute& step) {
  const std::uint16_t h = plan.first_segment_words;
  const std::uint32_t shared = plan.shared_table_address;
  TemplateBaseFlags bases;
  // Presence goes to $0 first and operands use $2 upwards, so $0 still holds presence at the
  // branch below, which is emitted before a dynamic kernel address overwrites $0.
  if (!step.presence.is_none()) emit_template_value(code, step.presence, 0, shared, h, bases);
  narrow<std::uint8_t>(step.operands.size() == 0 ? 0 : step.operands.size() - 1);
  for (std::size_t i = 0; i < step.operands.size(); ++i) {
    // The min only keeps the register number within uint8_t.
    emit_template_value(code, step.operands[i], static_cast<std::uint8_t>(std::min<std::size_t>(2 + i, 255)),
                        shared, h, bases);
  }
  std::optional<std::size_t> skip;
  if (!step.presence.is_none()) skip = brz_placeholder(code, 0);
  if (step.kernel_value.is_none()) {
    code.call(kernel_symbol(symbols, step.kernel), kKernelLink);
  } else {
    emit_template_value(code, step.kernel_value, 0, shared, h, bases);
    emit_return_point(code, kKernelLink, addressing);
    // The return point puts the address after br $0 in the kernel link, so the kernel returns to
    // the word after the branch.
    code.br(0);
  }
  if (skip) complete_brz(code, *skip, 0, addressing);
}

}  // namespace

bool template_segments_are_constant(const StaticTemplatePlan& plan) {
  const auto all_equal = [](const std::vector<std::uint32_t>& v) {
    // Empty address lists count as constant.
    return std::adjacent_find(v.begin(), v.end(), std::not_equal_to<>()) == v.end();
  };
  return all_equal(plan.first_segment_addresses) && all_equal(plan.second_segment_addresses);
}

void emit_return_point(TileCode& code, std::uint8_t reg, const GeneratedCodeAddressing& addressing) {
  // +2 covers a one-word setzi and the branch after it; a target beyond kMaxShortSetzi is
  // recomputed with +4 for a longer setzi, matching the one-or-three word setzi costs counted in
  // step_code_size.
  std::uint32_t target = generated_address(addressing, code.size() + 2);
  if (target > kMaxShortSetzi) target = generated_address(addressing, code.size() + 4);
  code.setzi(reg, target);
}

void emit_static_template_exchange(TileCode& code, std::uint32_t worker_barrier,
                                   const GeneratedCodeAddressing& addressing) {
  // With $0 zero, the barrier call is skipped.
  const std::size_t branch = brz_placeholder(code, 0);
  code.call(worker_barrier, kBarrierLink);
  complete_brz(code, branch, 0, addressing);
  emit_return_point(code, kKernelLink, addressing);
  // The return point is the br $9 word, so returning from the $8 target lands on it.
  code.br(8);
  code.br(9);
}

void emit_template_value(TileCode& code, StaticTemplateValue value, std::uint8_t dest,
                         std::uint32_t shared_table_address, std::uint16_t first_segment_words,
                         TemplateBaseFlags& bases) {
  switch (value.kind_bits()) {
    case static_cast<std::uint16_t>(StaticTemplateValueKind::Immediate):
      code.setzi(dest, value.immediate_value());
      break;
    case static_cast<std::uint16_t>(StaticTemplateValueKind::Record): {
      // Slots below first_segment_words are in the first segment, read via $1; the rest are read
      // via $9 at the slot minus that count. Example: with 16 first-segment words, slot 20 reads
      // offset 4 from $9.
      const bool first = value.slot() < first_segment_words;
      const std::uint8_t base = first ? 1 : 9;
      const std::uint32_t offset = first ? value.slot() : value.slot() - first_segment_words;
      encode_ld32(dest, base, offset);  // checked before the base is loaded
      bool& loaded = first ? bases.first : bases.second;
      if (!loaded) {
        code.raw(first ? kLoadFirstBase : kLoadSecondBase);
        loaded = true;
      }
      code.ld32(dest, base, offset);
      break;
    }
    case static_cast<std::uint16_t>(StaticTemplateValueKind::None):
      ipu_common::fatal("an absent template value was loaded into a register");
    default:
      // Any other kind is a shared-table slot read through $10.
      encode_ld32(dest, 10, value.slot());
      if (!bases.shared) {
        code.setzi(10, shared_table_address);
        bases.shared = true;
      }
      code.ld32(dest, 10, value.slot());
      break;
  }
  // Writing into a base register destroys its base, so its flag is cleared and the next use
  // reloads it.
  if (dest == 1) bases.first = false;
  if (dest == 9) bases.second = false;
  if (dest == 10) bases.shared = false;
}

void emit_template_cycle_sample(TileCode& code, const StaticSymbols& symbols,
                                std::uint32_t shared_table_address, std::uint16_t first_segment_words,
                                StaticTemplateValue value, const GeneratedCodeAddressing& addressing) {
  if (value.is_none()) return;
  if (value.kind() == StaticTemplateValueKind::Immediate) {
    // A nonzero immediate samples unconditionally; zero emits nothing.
    if (value.immediate_value() != 0) code.call(symbol(symbols, kSampleCycleNextSymbol), kKernelLink);
    return;
  }
  const std::uint32_t next = symbol(symbols, kSampleCycleNextSymbol);
  // Fresh flags, so the base this value needs is loaded here whatever the caller had loaded.
  TemplateBaseFlags bases;
  emit_template_value(code, value, 0, shared_table_address, first_segment_words, bases);
  const std::size_t skip = brz_placeholder(code, 0);
  code.call(next, kKernelLink);
  complete_brz(code, skip, 0, addressing);
}

void emit_template_patches(TileCode& code, const StaticSymbols& symbols,
                           std::span<const RecordSegment> segments, std::uint16_t first_segment_words) {
  if (segments.empty()) return;
  const std::uint32_t call = encode_call(symbol(symbols, kTemplatePatchSymbol), kRoutineLink);
  code.raw({kLoadPatchCursor, kLoadStreamAddress, kAdvanceR2ByWord, kStorePatchCursor});
  for (const RecordSegment& segment : segments) {
    // $7 selects the segment for the patch routine: 1 for segments starting in the second segment,
    // 0 otherwise.
    code.setzi(7, segment.start >= first_segment_words ? 1 : 0);
    code.raw(call);
  }
}

std::size_t emit_static_template_call_site(TileCode& code, const StaticSymbols& symbols,
                                           const StaticTemplatePlan& plan,
                                           const GeneratedCodeAddressing& addressing) {
  // All three lists must be non-empty, because the front record and front addresses set the
  // call-site registers.
  if (plan.records.empty() || plan.first_segment_addresses.empty() || plan.second_segment_addresses.empty()) {
    ipu_common::fatal("static template plan without records reached the emitter");
  }
  // n is the word count of a record; the first segment holds min(first_segment_words, n) of them
  // and the second the rest.
  const std::size_t n = plan.records.front().size();
  const std::size_t h = std::min<std::size_t>(plan.first_segment_words, n);
  const auto segments = template_record_segments(n, plan.first_segment_words);
  code.raw(kOpenCallSiteFrame);
  // Only the first instance's segment addresses are written here.
  code.setzi(4, plan.first_segment_addresses.front());
  code.setzi(5, plan.second_segment_addresses.front());
  code.setzi(6, plan.first_segment_words);
  code.setzi(7, narrow<std::uint32_t>(n - h));
  code.raw(kStoreSegmentWords);
  code.setzi(2, narrow<std::uint32_t>(plan.records.size()));
  code.raw(kStoreRemaining);
  code.setzi(2, plan.patch_table_address);
  code.raw(kStorePatchCursor);
  // head is returned so the caller can fill the template call placeholder there.
  const std::size_t head = code.size();
  code.raw(kTemplateCallPlaceholder);
  code.raw({kLoadRemaining, kDecrementR2, kStoreRemaining});
  // The loop calls the body once per record and runs patches between calls, not after the last
  // one. Example: three records give three calls and two patch passes.
  const std::size_t exit = brz_placeholder(code, 2);
  emit_template_patches(code, symbols, segments, plan.first_segment_words);
  code.jump(generated_address(addressing, head));
  complete_brz(code, exit, 2, addressing);
  // One more patch pass runs when there are more transition patches than records.
  if (plan.transition_patches.size() > plan.records.size()) {
    emit_template_patches(code, symbols, segments, plan.first_segment_words);
  }
  code.raw(kCloseCallSiteFrame);
  return head;
}

std::vector<WordRange> emit_static_template_body(TileCode& code, const StaticTemplatePlan& plan,
                                                 const StaticSymbols& symbols, std::uint32_t trampoline,
                                                 const GeneratedCodeAddressing& addressing,
                                                 bool constant_segments,
                                                 std::span<const StaticTemplateValue> before_samples,
                                                 std::span<const StaticTemplateValue> after_samples) {
  if (before_samples.size() != plan.steps.size() || after_samples.size() != plan.steps.size()) {
    fail("static template profile map differs from its generated steps");
  }
  std::vector<WordRange> pieces;
  std::size_t piece_start = code.size();
  code.raw(kOpenBodyFrame);
  if (constant_segments) code.raw(kLoadSegmentsFromCallSite);
  code.raw(kSaveBodyState);
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    // A piece is closed before a step once it has reached kTemplatePieceWords; the return point
    // plus br $0 jumps to the next word, which starts the next piece.
    if (code.size() - piece_start >= kTemplatePieceWords) {
      emit_return_point(code, 0, addressing);
      code.br(0);
      pieces.push_back({piece_start, code.size()});
      piece_start = code.size();
    }
    std::visit(
        [&](const auto& step) {
          using T = std::decay_t<decltype(step)>;
          if constexpr (std::is_same_v<T, StaticTemplateStep::Exchange>) {
            // Before samples are emitted only for exchange steps, inside emit_exchange_step.
            emit_exchange_step(code, plan, symbols, trampoline, addressing, step, before_samples[i]);
          } else if constexpr (std::is_same_v<T, StaticTemplateStep::Compute>) {
            emit_compute_step(code, plan, symbols, addressing, step);
          }
        },
        plan.steps[i].step);
    emit_template_cycle_sample(code, symbols, plan.shared_table_address, plan.first_segment_words,
                               after_samples[i], addressing);
  }
  code.raw({kLoadBodyReturn, kCloseBodyFrame, kReturnThroughR9});
  pieces.push_back({piece_start, code.size()});
  // Pieces are split only between steps, so one can exceed kTemplatePieceWords by up to a step;
  // the byte limit is checked afterwards.
  for (const WordRange& piece : pieces) {
    const std::size_t bytes = 4 * (piece.end - piece.start);
    if (bytes > kTemplatePieceBytes) {
      fail("static template {} has a {}-byte code segment, exceeding the {}-byte executable memory element",
           plan.name, bytes, kTemplatePieceBytes);
    }
  }
  return pieces;
}

}  // namespace ipu_runtime::static_codegen
