// The flash-attention kernels of one task and key block: the two matrix
// products, the block softmax, the FP32 merges and the final FP16 output.
// Names carry the variant "..._q{small}_{large}_k{small}_{large}" and the
// words small/large for the task's query rows and the block's key rows; the
// padded key columns K are the large key rows aligned up to 16.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "emulated_card/execution_error.hpp"
#include "kernel_support.hpp"

namespace emulated_card::kernel_support {
namespace {

struct Sizes {
  std::uint32_t query_rows = 0;   // q
  std::uint32_t key_rows = 0;     // k
  std::uint32_t key_columns = 0;  // K
  std::uint32_t head = 0;         // h
  std::uint32_t padded = 0;       // p
};

// Parses "_q{a}_{b}_k{c}_{d}" at the end of the name.
Sizes sizes(const KernelCall& call) {
  const std::size_t at = call.name.rfind("_q");
  unsigned values[4] = {};
  if (at == std::string_view::npos ||
      std::sscanf(std::string(call.name.substr(at)).c_str(), "_q%u_%u_k%u_%u", &values[0], &values[1],
                  &values[2], &values[3]) != 4)
    execution_fault("kernel {} on tile {} names no attention variant", call.name, call.tile);
  if (!call.state.attention)
    execution_fault("kernel {} on tile {} needs the attention head dimension, which its entry does not carry",
                    call.name, call.tile);
  const bool large_query = call.name.find("_large_rows") != std::string_view::npos ||
                           call.name.find("_large_query") != std::string_view::npos;
  const bool large_key = call.name.find("_large_key") != std::string_view::npos;
  return Sizes{.query_rows = large_query ? values[1] : values[0],
               .key_rows = large_key ? values[3] : values[2],
               .key_columns = (values[3] + 15) / 16 * 16,
               .head = call.state.attention->head_dimension,
               .padded = call.state.attention->padded_head_dimension};
}

std::vector<float> read_f32(const KernelCall& call, std::uint32_t address, std::uint64_t count) {
  const std::vector<std::uint8_t> bytes = read_bytes(call, address, 4 * count);
  std::vector<float> values(count);
  std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

void write_f32(const KernelCall& call, std::uint32_t address, const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes(4 * values.size());
  std::memcpy(bytes.data(), values.data(), bytes.size());
  write_bytes(call, address, bytes);
}

}  // namespace

// $2 scores (q x K, C16), $3 query block (q x p, A16), $4 key block (p x K, C16).
void attention_qk(const KernelCall& call) {
  const Sizes s = sizes(call);
  gemm_block(call, s.query_rows, s.padded, s.key_columns, call.name.find("_accumulate_") != std::string_view::npos);
}

// $2 scores buffer (q x p, C16), $3 weights (q x K, A16), $4 value block (K x p, C16).
void attention_pv(const KernelCall& call) {
  const Sizes s = sizes(call);
  gemm_block(call, s.query_rows, s.key_columns, s.padded, call.name.find("_accumulate_") != std::string_view::npos);
}

// $2 weights: P (q x K, A16) then (m, l) FP32 per row; $3 scores (q x K, C16).
void attention_softmax(const KernelCall& call) {
  const Sizes s = sizes(call);
  const std::uint64_t q = s.query_rows, K = s.key_columns;
  const std::vector<float> scores = read_f16(call, call.operands[1], q * K);
  const float scale = 1.0f / std::sqrt(static_cast<float>(s.head));
  std::vector<float> p(q * K, 0.0f), statistics(2 * q);
  for (std::uint64_t i = 0; i < q; ++i) {
    float m = -std::numeric_limits<float>::infinity();
    for (std::uint32_t j = 0; j < s.key_rows; ++j) m = std::max(m, scores[c16_index(i, j, q)] * scale);
    float l = 0.0f;
    for (std::uint32_t j = 0; j < s.key_rows; ++j) {
      const float e = std::exp(scores[c16_index(i, j, q)] * scale - m);
      p[a16_index(i, j, q)] = e;
      l += e;
    }
    statistics[2 * i] = m, statistics[2 * i + 1] = l;
  }
  write_f16(call, call.operands[0], p);
  write_f32(call, call.operands[0] + static_cast<std::uint32_t>(2 * q * K), statistics);
}

// $2 accumulator: O (q x h FP32, row-major) then (m, l) FP32 per row;
// $3 the block's P x V (q x p, C16); $4 its weights (statistics after P).
void attention_merge(const KernelCall& call) {
  const Sizes s = sizes(call);
  const std::uint64_t q = s.query_rows, h = s.head;
  const std::vector<float> product = read_f16(call, call.operands[1], q * s.padded);
  const std::vector<float> block =
      read_f32(call, call.operands[2] + static_cast<std::uint32_t>(2 * q * s.key_columns), 2 * q);
  const bool first = call.name.find("_single_block") != std::string_view::npos ||
                     call.name.find("_initial_block") != std::string_view::npos;
  const bool last = call.name.find("_single_block") != std::string_view::npos ||
                    call.name.find("_final_block") != std::string_view::npos;
  std::vector<float> acc = first ? std::vector<float>(q * h + 2 * q, 0.0f) : read_f32(call, call.operands[0], q * h + 2 * q);
  for (std::uint64_t i = 0; i < q; ++i) {
    const float mb = block[2 * i], lb = block[2 * i + 1];
    float* o = acc.data() + i * h;
    float& m = acc[q * h + 2 * i];
    float& l = acc[q * h + 2 * i + 1];
    if (first) {
      m = mb, l = lb;
      for (std::uint64_t d = 0; d < h; ++d) o[d] = product[c16_index(i, d, q)];
    } else {
      const float m2 = std::max(m, mb), a = std::exp(m - m2), b = std::exp(mb - m2);
      for (std::uint64_t d = 0; d < h; ++d) o[d] = o[d] * a + product[c16_index(i, d, q)] * b;
      l = l * a + lb * b;
      m = m2;
    }
    if (last)
      for (std::uint64_t d = 0; d < h; ++d) o[d] /= l;
  }
  write_f32(call, call.operands[0], acc);
}

// $2 task output (FP16), $3 accumulator, $5 value pairs n: the first 2n
// FP32 values of the accumulator to FP16.
void attention_f32_to_f16(const KernelCall& call) {
  write_f16(call, call.operands[0], read_f32(call, call.operands[1], 2 * std::uint64_t{call.operands[3]}));
}

}  // namespace emulated_card::kernel_support
