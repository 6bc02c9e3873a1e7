// The encoder's block shapes from the environment: seventeen block-shape
// variables read in a fixed order into one SiglipEncoderTuning record (0 lets
// the planner choose), each refused above 16 bits with its own message.
#pragma once

#include <cstdint>
#include <span>

#include "marwen/encoder_settings.hpp"
#include "marwen/environment.hpp"

namespace marwen {

// IPU_SIGLIP_GEMM_ROW_BLOCK_ROWS ... IPU_SIGLIP_ATTENTION_KEY_BLOCK_ROWS, in
// the record's field order; IPU_SIGLIP_AUTOMATIC_GEMM_ROW_BLOCKS defaults to 1
// and is on when not 0.
SiglipEncoderTuning read_encoder_tuning(const Environment& env);

// Refuses, before any planning, the widths no encoder GEMM can take: an
// output block width (IPU_SIGLIP_*OUTPUT_BLOCK_COLUMNS) other than 0, 32, 64
// or 128, and an inner block width (IPU_SIGLIP_*INNER_BLOCK_COLUMNS) other
// than 0 or a multiple of 16 (32 where a native FP8 GEMM reads it) dividing
// the hidden size. The message names the variable, its value and what it must
// be. `effective_precisions` holds every layer's precision as built.
void check_encoder_tuning(const SiglipEncoderTuning& tuning, std::uint16_t hidden_size,
                          std::span<const SiglipEncoderPrecision> effective_precisions);

}  // namespace marwen
