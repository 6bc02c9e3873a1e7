// The emulated card context: the attention shape recorded from the codelet
// build's plans reaches the card's kernel settings, and nothing recorded
// leaves the card's own settings alone.
#include "marwen/emulated_card_context.hpp"

#include <gtest/gtest.h>

#include "emulated_card/card.hpp"

namespace marwen {
namespace {

using ipu_compiler::attention::FlashAttentionPlan;

TEST(EmulatedCardContext, TellsTheCardTheAttentionShapeOfTheBuild) {
  EmulatedCardContext context;
  context.record_attention_build({});
  emulated_card::EmulatedCard untold;
  context.configure(untold);
  EXPECT_FALSE(untold.kernel_settings().attention.has_value());

  FlashAttentionPlan plan;
  plan.head_dimension = 72;
  plan.padded_head_dimension = 80;
  plan.key_block_columns = 128;
  const FlashAttentionPlan plans[] = {plan, plan};
  context.record_attention_build(plans);
  emulated_card::EmulatedCard card;
  context.configure(card);
  const auto& settings = card.kernel_settings();
  ASSERT_TRUE(settings.attention.has_value());
  EXPECT_EQ(settings.attention->head_dimension, 72u);
  EXPECT_EQ(settings.attention->padded_head_dimension, 80u);
  EXPECT_EQ(settings.attention->key_block_columns, 128u);
  EXPECT_TRUE(settings.stochastic_rounding);
}

}  // namespace
}  // namespace marwen
