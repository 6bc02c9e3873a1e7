// The kernels the card runs natively, by name.
#include "emulated_card/kernels.hpp"

#include <immintrin.h>

#include <bit>
#include <map>
#include <string>
#include <vector>

#include "emulated_card/execution_error.hpp"
#include "ipu_common/half.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/blocked_data/f16.hpp"
#include "kernel_support.hpp"

namespace emulated_card {
namespace {

using ipu_exchange::tile_memory::kWindowEnd;
using ipu_exchange::tile_memory::kWindowStart;

using namespace kernel_support;

// add_f16: $2 destination (= first input), $3 destination, $4 source,
// $5 value pairs; d[i] = FP16(d[i] + s[i]) with the sum in FP32.
void add_f16(const KernelCall& call) {
  // Operand $5 counts pairs, so 3 pairs give 6 values (12 bytes); the count is widened to 64 bits
  // before doubling so it cannot wrap.
  const std::uint64_t values = 2 * std::uint64_t{call.operands[3]};
  // The first addend comes from $3 and the result goes to $2, so the destination is written
  // whether or not it equals $3.
  std::vector<float> d = read_f16(call, call.operands[1], values);
  const std::vector<float> s = read_f16(call, call.operands[2], values);
  // The sum stays in FP32 here and is rounded to FP16 only once, inside write_f16.
  for (std::size_t i = 0; i < values; ++i) d[i] += s[i];
  write_f16(call, call.operands[0], d);
}

// copy_u64: $2 destination, $3 source, $4 same source, $5 64-bit words.
void copy_u64(const KernelCall& call) {
  // Each word is 8 bytes, so 4 words copy 32 bytes; the whole source is read before anything is
  // written, so overlapping ranges copy the original bytes.
  const std::vector<std::uint8_t> bytes =
      read_bytes(call, call.operands[1], 8 * std::uint64_t{call.operands[3]});
  write_bytes(call, call.operands[0], bytes);
}

// Built once on first use; std::less<> lets find take a string_view without building a string.
// Several names share one function, and gemm_block picks FP16 or native FP8 from the call's name.
const std::map<std::string, NativeKernel, std::less<>>& kernels() {
  static const std::map<std::string, NativeKernel, std::less<>> table{
      {"add_f16", add_f16},
      {"copy_u64", copy_u64},
      {"gemm_f16_init", gemm_init},
      {"gemm_f16_accumulate", gemm_accumulate},
      {"gemm_f16_f8w_init", gemm_init},
      {"gemm_f16_f8w_accumulate", gemm_accumulate},
      {"add_bias_f16_c16", add_bias_f16_c16},
      {"gelu_f16_c16_to_a16", gelu_f16_c16_to_a16},
      {"relayout_f16_c16_to_a16", relayout_f16_c16_to_a16},
      {"layer_norm_affine_f16", layer_norm_affine_f16},
      {"add_layer_norm_affine_f16", add_layer_norm_affine_f16},
      {"check_finite_f16", check_finite_f16},
      {"expand_f8_f143_to_f16", expand_f8_f143_to_f16},
      {"gemm_f8_init", gemm_init},
      {"gemm_f8_accumulate", gemm_accumulate},
      {"quantize_a16_to_a32_f143", quantize_a16_to_a32_f143},
      {"quantize_reblock_a16_to_a32_f143", quantize_reblock_a16_to_a32_f143},
      {"reblock_f16_a16_to_a16", reblock_f16},
      {"reblock_f16_c16_to_a16", reblock_f16},
      {"attention_pack_query_f16", attention_pack},
      {"attention_pack_key_f16", attention_pack},
      {"attention_pack_value_f16", attention_pack},
      {"attention_unpack_head_f16", attention_unpack_head},
      {"attention_qk", attention_qk},
      {"attention_pv", attention_pv},
      {"attention_softmax", attention_softmax},
      {"attention_merge", attention_merge},
      {"attention_f32_to_f16", attention_f32_to_f16},
  };
  return table;
}

// Widens whole groups of eight FP16 values with the conversion instruction
// (exact); returns how many it converted.
__attribute__((target("avx,f16c"))) std::size_t widen_f16c(const std::uint8_t* in, float* out,
                                                           std::size_t count) {
  std::size_t i = 0;
  // Stops with fewer than eight values left; for count 19 it converts 16 and returns 16, and
  // read_f16 converts the last 3 one by one.
  for (; i + 8 <= count; i += 8) {
    const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(half));
  }
  return i;
}

}  // namespace

namespace kernel_support {

std::vector<std::uint8_t> read_bytes(const KernelCall& call, std::uint32_t address, std::uint64_t length) {
  // address is promoted to 64 bits against the 64-bit length, so the end check cannot wrap. The
  // fault names the kernel, tile, address and length before any memory is touched.
  if (address < kWindowStart || address + length > kWindowEnd)
    execution_fault("kernel {} on tile {} reads 0x{:x}+{} outside tile memory", call.name, call.tile, address,
                    length);
  std::vector<std::uint8_t> bytes(length);
  call.memory.read(address, bytes);
  return bytes;
}

void write_bytes(const KernelCall& call, std::uint32_t address, std::span<const std::uint8_t> bytes) {
  // The same window rule as read_bytes, with the span's byte count as the length.
  if (address < kWindowStart || address + bytes.size() > kWindowEnd)
    execution_fault("kernel {} on tile {} writes 0x{:x}+{} outside tile memory", call.name, call.tile,
                    address, bytes.size());
  call.memory.write(address, bytes);
}

std::vector<float> read_f16(const KernelCall& call, std::uint32_t address, std::uint64_t count) {
  // Two bytes per FP16 value.
  const std::vector<std::uint8_t> bytes = read_bytes(call, address, 2 * count);
  std::vector<float> values(count);
  std::size_t i = 0;
  // Without hardware conversion i stays 0 and the loop below converts every value; otherwise it
  // resumes where widen_f16c stopped.
  if (ipu_runtime::blocked_data::f16_hardware_conversion_available())
    i = widen_f16c(bytes.data(), values.data(), count);
  for (; i < count; ++i) values[i] = f16_to_f32(ipu_common::f16_word_at(bytes.data(), i));
  return values;
}

void write_f16(const KernelCall& call, std::uint32_t address, const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(2 * values.size());
  // Rounding of each FP32 value to FP16 is left to the library converter; the bytes are then
  // bounds-checked and written as one block.
  ipu_runtime::blocked_data::convert_f32_to_f16(values, reinterpret_cast<std::byte*>(bytes.data()));
  write_bytes(call, address, bytes);
}

std::uint32_t name_parameter(const KernelCall& call, std::string_view key) {
  // Only the first occurrence of key is used; in "gemm_f16_init_rows_8_inner_64_output_32",
  // "_rows_" yields 8.
  const std::size_t at = call.name.find(key);
  if (at == std::string_view::npos)
    execution_fault("kernel {} on tile {} names no{}parameter", call.name, call.tile, key);
  std::uint32_t value = 0;
  std::size_t i = at + key.size();
  // At least one digit must follow the key directly, so "_rows_x" faults as if the key were
  // absent.
  if (i >= call.name.size() || call.name[i] < '0' || call.name[i] > '9')
    execution_fault("kernel {} on tile {} names no{}parameter", call.name, call.tile, key);
  // Digits are read up to the first non-digit, so "_inner_64_output" gives 64.
  for (; i < call.name.size() && call.name[i] >= '0' && call.name[i] <= '9'; ++i)
    value = value * 10 + (call.name[i] - '0');
  return value;
}

}  // namespace kernel_support

const NativeKernel* find_kernel(std::string_view name) {
  // Codelet entries run by the wrappers carry their codelet names.
  static const std::map<std::string, std::string, std::less<>> codelets{
      {"__runCodelet_LayerNormAffineF16", "layer_norm_affine_f16"},
      {"__runCodelet_AddLayerNormAffineF16", "add_layer_norm_affine_f16"},
      {"__runCodelet_CheckFiniteF16", "check_finite_f16"},
      {"__runCodelet_ExpandF8F143ToF16", "expand_f8_f143_to_f16"},
      {"__runCodelet_QuantizeA16ToA32F143", "quantize_a16_to_a32_f143"},
      {"__runCodelet_AttentionPackQuery", "attention_pack_query_f16"},
      {"__runCodelet_AttentionPackKey", "attention_pack_key_f16"},
      {"__runCodelet_AttentionPackValue", "attention_pack_value_f16"},
      {"__runCodelet_AttentionUnpackHead", "attention_unpack_head_f16"},
      {"__runCodelet_QuantizeReblockA16ToA32F143", "quantize_reblock_a16_to_a32_f143"},
  };
  // A codelet entry name is first replaced by its kernel name, then looked up like any other name.
  if (const auto codelet = codelets.find(name); codelet != codelets.end()) name = codelet->second;
  const auto& table = kernels();
  const auto exact = table.find(name);
  if (exact != table.end()) return &exact->second;
  // A variant: the longest base name followed by "_" and its parameters.
  const NativeKernel* found = nullptr;
  std::size_t found_length = 0;
  // A variant is the name of a table entry followed by "_" and its parameters, as in
  // "attention_qk_q8_16_k8_16" matching "attention_qk". The longest matching base wins, and a name
  // that matches none returns nullptr.
  for (const auto& [base, kernel] : table) {
    if (name.size() > base.size() && name.starts_with(base) && name[base.size()] == '_' &&
        base.size() > found_length) {
      found = &kernel;
      found_length = base.size();
    }
  }
  return found;
}

float f16_to_f32(std::uint16_t bits) noexcept {
  // All 65536 bit patterns are converted once, on first use, into a 256 KiB table; each later call
  // is one lookup, and NaN payload bits are kept.
  static const std::vector<float> table = [] {
    std::vector<float> t(65536);
    for (std::uint32_t b = 0; b < 65536; ++b)
      t[b] = ipu_common::f16_bits_to_f32_keeping_nan_bits(static_cast<std::uint16_t>(b));
    return t;
  }();
  return table[bits];
}

}  // namespace emulated_card
