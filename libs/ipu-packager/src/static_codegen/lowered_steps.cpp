/*
 * An exchange step needs a barrier unless its program exists, is non-empty and starts with the
 * idle exchange word.
 */
#include "ipu_runtime/static_codegen/lowered_steps.hpp"

#include "ipu_runtime/static_codegen/instruction_words.hpp"

namespace ipu_runtime::static_codegen {

bool exchange_needs_barrier(const ipu_compiler::LoweredExchangeStep& step) {
  return !step.program || step.program->empty() || step.program->front() != kIdleExchangeFirstWord;
}

}  // namespace ipu_runtime::static_codegen
