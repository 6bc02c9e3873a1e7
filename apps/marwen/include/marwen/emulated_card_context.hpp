// What an emulated card is told of a run beyond the application it loads:
// the shape the attention kernels were built with (head dimension, padded
// head dimension, key block columns), which their wrapper entries do not
// carry. `marwen::main` makes one and shares it: the codelet build stage of
// either road records the shape of the attention plans it built with, and the
// device runner hands it to an emulated card before the run. A real card
// never reads it.
#pragma once

#include <optional>
#include <span>

#include "emulated_card/kernels.hpp"
#include "ipu_compiler/attention/flash_attention.hpp"

namespace emulated_card {
class EmulatedCard;
}

namespace marwen {

class EmulatedCardContext {
 public:
  // Records the shape of `plans` (the codelet build requires them to agree
  // on it); nothing when they are empty.
  void record_attention_build(std::span<const ipu_compiler::attention::FlashAttentionPlan> plans);

  // The recorded attention shape, if any.
  const std::optional<emulated_card::AttentionShape>& attention() const noexcept { return attention_; }

  // Tells `card` what was recorded: its kernel settings take the attention
  // shape when one was recorded.
  void configure(emulated_card::EmulatedCard& card) const;

 private:
  std::optional<emulated_card::AttentionShape> attention_;
};

}  // namespace marwen
