/*
 * Keeps the first plan's attention shape from the codelet build and copies it into an emulated
 * card's kernel settings; with no plans recorded, the card is left unchanged.
 */
#include "marwen/emulated_card_context.hpp"

#include "emulated_card/card.hpp"

namespace marwen {

void EmulatedCardContext::record_attention_build(
    std::span<const ipu_compiler::attention::FlashAttentionPlan> plans) {
  if (plans.empty()) return;
  const auto& plan = plans.front();
  attention_ =
      emulated_card::AttentionShape{plan.head_dimension, plan.padded_head_dimension, plan.key_block_columns};
}

void EmulatedCardContext::configure(emulated_card::EmulatedCard& card) const {
  if (attention_) card.kernel_settings().attention = attention_;
}

}  // namespace marwen
