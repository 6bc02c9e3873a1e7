// Native kernels of the emulated card: the meanings written down in
// device/KERNELS.md, computed on tile memory at the operand addresses the
// control code passes ($2 output, then inputs and scalar arguments). A kernel
// is found by the name in the entry marker at its call target, without the
// "veltra_" prefix; variant names carry their parameters after the base name.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "emulated_card/tile_state.hpp"
#include "stand_in_sdk/entry_marker.hpp"

namespace emulated_card {

// What kernels keep on a tile between calls beyond its memory: the FP32
// GEMM accumulators (the device keeps them in the interleaved element), by
// output block address.
// The sizes the attention kernels are built with that their names do not
// carry (the query and key row counts come from the variant suffix).
struct AttentionShape {
  std::uint16_t head_dimension = 0;
  std::uint16_t padded_head_dimension = 0;  // head dimension aligned up to 16
  std::uint16_t key_block_columns = 0;      // key block rows aligned up to 16
};

// What the card is told about the kernel builds beyond their names: the
// stochastic rounding switch of the FP8 kernels (the build default on) and
// the attention build's shape. Every tile's kernel state starts from them.
struct KernelSettings {
  bool stochastic_rounding = true;
  std::optional<AttentionShape> attention;
};

// The settings a kernel entry runs with: those its marker's build
// definitions carry, the rest the card's. Any "*_STOCHASTIC_ROUNDING" with a
// number sets the rounding switch (0 off); ATTENTION_HEAD_DIMENSION sets the
// attention shape, with ATTENTION_PADDED_HEAD_DIMENSION and
// ATTENTION_KEY_BLOCK_COLUMNS when given (else the card's, the padded
// dimension at least the head dimension aligned up to 16). Definitions whose
// value is not a number are ignored.
KernelSettings entry_kernel_settings(std::span<const stand_in_sdk::EntryDefinition> definitions,
                                     const KernelSettings& card);

struct KernelState {
  absl::flat_hash_map<std::uint32_t, std::vector<float>> accumulators;
  // The tile's PRNG seed base, read from the static runtime's
  // veltra_static_prng_seed_base site when the tile starts; the per-worker
  // xorshift64* generators of stochastic rounding, seeded from it on first use.
  std::uint32_t prng_seed_base = 0;
  std::array<std::uint64_t, 6> generators{};
  // Whether the FP8 kernels round stochastically (their build default);
  // the kernel names do not carry the build switch.
  bool stochastic_rounding = true;
  // The attention build's head dimensions; the attention kernels stop the
  // card when it is not known.
  std::optional<AttentionShape> attention;
};

struct KernelCall {
  TileMemory& memory;
  KernelState& state;
  std::uint16_t tile = 0;
  std::array<std::uint32_t, 8> operands{};  // $2..$9
  std::string_view name;                    // the full kernel name (variant included)
};

using NativeKernel = std::function<void(const KernelCall&)>;

// The kernel for `name` (without "veltra_"), or nullptr when the card does not
// implement it.
const NativeKernel* find_kernel(std::string_view name);

// FP16 bits to FP32 as the kernels widen them: a table of
// ipu_common::f16_bits_to_f32_keeping_nan_bits. The kernels narrow with
// ipu_common::f32_to_f16_bits.
float f16_to_f32(std::uint16_t bits) noexcept;

}  // namespace emulated_card
