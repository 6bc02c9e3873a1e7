// Emulated time of one native kernel call per family on full-size SigLIP
// so400m blocks (hidden 1152, 64-row blocks, 256 x 256 GEMM blocks, heads
// of 72 with 128-row key blocks), on one
// tile's memory filled with finite FP16 values.
#include <benchmark/benchmark.h>

#include "emulated_card/kernels.hpp"

namespace emulated_card {
namespace {

struct Family {
  const char* name;
  std::array<std::uint32_t, 8> operands;
};

constexpr std::uint32_t kA = 0x50000, kB = 0x80000, kC = 0xB0000;

// Operands: output, inputs, scalar arguments as the control code passes them.
const std::array<Family, 13> kFamilies{{
    {"gemm_f16_init_rows_64_inner_256_output_256", {kC, kA, kB}},
    {"gemm_f16_f8w_init_rows_64_inner_256_output_256", {kC, kA, kB}},
    {"gemm_f8_init_rows_64_inner_256_output_256", {kC, kA, kB, 0x3E}},
    {"quantize_a16_to_a32_f143", {kC, kA, kA, 64, 1152, 0}},
    {"quantize_reblock_a16_to_a32_f143", {kC, kA, kA, 64 | (64 << 10), 0, 64 | (36u << 16)}},
    {"reblock_f16_a16_to_a16", {kC, kA, kA, 64 | (64 << 10), 0, 64 | (72u << 16)}},
    {"layer_norm_affine_f16", {kC, kA, kB, 64, 1152, 1}},
    {"gelu_f16_c16_to_a16", {kC, kA, kA, 64, 72u << 16}},
    // Attention: q = 64 query rows, k = 128 key rows, h = 72 (p = 80, K = 128).
    {"attention_pack_key_f16", {kC, kA, kA, 128, 8, 0, 128, 128}},
    {"attention_qk_init_large_rows_q32_64_k64_128", {kC, kA, kB}},
    {"attention_softmax_large_query_large_key_f16_q32_64_k64_128", {kB, kA, kA}},
    {"attention_pv_init_large_rows_q32_64_k64_128", {kC, kA, kB}},
    {"attention_merge_large_query_middle_block_f16_q32_64_k64_128", {kC, kA, kB}},
}};

void BM_KernelFamily(benchmark::State& state) {
  const Family& family = kFamilies[static_cast<std::size_t>(state.range(0))];
  TileMemory memory;
  std::vector<std::uint8_t> halves(kC - kA);
  for (std::size_t i = 0; i < halves.size(); i += 2) {
    halves[i] = static_cast<std::uint8_t>(i * 7);
    halves[i + 1] = static_cast<std::uint8_t>(0x30 + (i / 2) % 8);  // 0.125 .. 1.0, finite
  }
  memory.write(kA, halves);
  KernelState kernel_state;
  kernel_state.prng_seed_base = 8;
  kernel_state.attention = AttentionShape{72, 80, 128};
  const NativeKernel* kernel = find_kernel(family.name);
  for (auto _ : state) (*kernel)(KernelCall{memory, kernel_state, 0, family.operands, family.name});
  state.SetLabel(family.name);
}
BENCHMARK(BM_KernelFamily)->DenseRange(0, static_cast<int>(kFamilies.size()) - 1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace emulated_card
