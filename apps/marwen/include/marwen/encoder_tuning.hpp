// The encoder's block shapes from the environment: seventeen block-shape
// variables read in a fixed order into one SiglipEncoderTuning record (0 lets
// the planner choose), each refused above 16 bits with its own message.
#pragma once

#include "marwen/encoder_settings.hpp"
#include "marwen/environment.hpp"

namespace marwen {

// IPU_SIGLIP_GEMM_ROW_BLOCK_ROWS ... IPU_SIGLIP_ATTENTION_KEY_BLOCK_ROWS, in
// the record's field order; IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS defaults to 1
// and is on when not 0.
SiglipEncoderTuning read_encoder_tuning(const Environment& env);

}  // namespace marwen
