// The flash-attention kernels of one task and key block: the two matrix
// products, the block softmax, the FP32 merges and the final FP16 output.
// Names carry the variant "..._q{small}_{large}_k{small}_{large}" and the
// words small/large for the task's query rows and the block's key rows. The
// packers and the unpacker copy one head between row shards and blocks.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "emulated_card/execution_error.hpp"
#include "kernel_support.hpp"

namespace emulated_card::kernel_support {
namespace {

// The build's shape, or a stop naming the kernel.
const AttentionShape& shape(const KernelCall& call) {
  if (!call.state.attention)
    execution_fault("kernel {} on tile {} needs the attention head dimension, which its entry does not carry",
                    call.name, call.tile);
  return *call.state.attention;
}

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
  const AttentionShape& a = shape(call);
  const bool large_query = call.name.find("_large_rows") != std::string_view::npos ||
                           call.name.find("_large_query") != std::string_view::npos;
  const bool large_key = call.name.find("_large_key") != std::string_view::npos;
  return Sizes{.query_rows = large_query ? values[1] : values[0],
               .key_rows = large_key ? values[3] : values[2],
               .key_columns = a.key_block_columns,
               .head = a.head_dimension,
               .padded = a.padded_head_dimension};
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

// $2 packed block, $3 source shard from the panel holding the head's first
// column (R_s rows), $5 R_s, $6 that column within its panel, $7 destination
// row x 1024 + source row, $8 rows, $9 block rows: the head's h columns of
// the rows, zero in the padding columns h .. p.
void attention_pack(const KernelCall& call) {
  const AttentionShape& a = shape(call);
  const std::uint32_t source_rows = call.operands[3], column = call.operands[4];
  const std::uint32_t destination = call.operands[5] >> 10, source = call.operands[5] & 0x3FF;
  const std::uint32_t rows = call.operands[6], block_rows = call.operands[7];
  // By the kernel name or the codelet entry name.
  const bool key = call.name.find("pack_key") != std::string_view::npos ||
                   call.name.find("PackKey") != std::string_view::npos;
  const bool value = call.name.find("pack_value") != std::string_view::npos ||
                     call.name.find("PackValue") != std::string_view::npos;
  const std::uint32_t h = a.head_dimension, p = a.padded_head_dimension, K = a.key_block_columns;
  if (source + rows > source_rows || destination + rows > (key || value ? K : block_rows))
    execution_fault("kernel {} on tile {} copies rows beyond its blocks", call.name, call.tile);
  const std::uint64_t panels = (column + h + 15) / 16;
  const std::vector<float> in = read_f16(call, call.operands[1], panels * 16 * source_rows);
  const std::uint64_t block_values = std::uint64_t{key || value ? K : block_rows} * p;
  std::vector<float> out = read_f16(call, call.operands[0], block_values);
  for (std::uint32_t i = 0; i < rows; ++i) {
    for (std::uint32_t d = 0; d < p; ++d) {
      const float v = d < h ? in[a16_index(source + i, column + d, source_rows)] : 0.0f;
      const std::uint32_t r = destination + i;
      // Keys and values are the weight blocks of the score and output products.
      out[key ? weight_index(d, r, p) : value ? weight_index(r, d, K) : a16_index(r, d, block_rows)] = v;
    }
  }
  write_f16(call, call.operands[0], out);
}

// $2 A16 attention output shard (q rows), $3 task output (q x h, row-major),
// $5 q, $6 the head's first column.
void attention_unpack_head(const KernelCall& call) {
  const std::uint32_t h = shape(call).head_dimension;
  const std::uint32_t q = call.operands[3], column = call.operands[4];
  const std::vector<float> in = read_f16(call, call.operands[1], std::uint64_t{q} * h);
  const std::uint64_t first = (column / 16) * 16 * std::uint64_t{q};
  const std::uint64_t panels = (column % 16 + h + 15) / 16;
  const auto base = static_cast<std::uint32_t>(call.operands[0] + 2 * first);
  std::vector<float> out = read_f16(call, base, panels * 16 * q);
  for (std::uint32_t i = 0; i < q; ++i)
    for (std::uint32_t d = 0; d < h; ++d) out[a16_index(i, column % 16 + d, q)] = in[std::uint64_t{i} * h + d];
  write_f16(call, base, out);
}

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
