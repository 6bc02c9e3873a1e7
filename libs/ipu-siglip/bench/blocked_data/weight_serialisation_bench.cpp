// Weight serialisation throughput: the MLP-down (4352 x 1152) and QKV
// (1152 x 3456) weights of one encoder layer, as the GEMM reads them (inner
// dimension x output columns), in blocks of 128 x 64, serialised to FP16
// (order 4) and to FP8 f143 with per-block scales (orders 4 and 5, scales
// included), on all workers or on one. Each reports its input (FP32) bytes
// per second and its ratio to a plain single-threaded memcpy of the same
// bytes timed in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "ipu_runtime/blocked_data/blocked_matrix.hpp"

namespace {

using ipu_runtime::blocked_data::BlockPlacement;
namespace blocked = ipu_runtime::blocked_data;

struct Weight {
  std::uint16_t inner = 0;    // K, rows of the GEMM's B
  std::uint16_t columns = 0;  // N
  std::vector<float> values;  // row-major [N, K] as in the model file
  std::vector<BlockPlacement> blocks;

  float operator()(std::uint16_t r, std::uint16_t c) const {
    return values[static_cast<std::size_t>(c) * inner + r];
  }
  std::size_t input_bytes() const { return values.size() * sizeof(float); }
};

const Weight& weight(int which) {
  static std::map<int, Weight> cache;
  auto [it, fresh] = cache.try_emplace(which);
  if (!fresh) return it->second;
  Weight& w = it->second;
  w.inner = which == 0 ? 4352 : 1152;
  w.columns = which == 0 ? 1152 : 3456;
  w.values.resize(std::size_t{w.inner} * w.columns);
  std::mt19937 random(which + 1);
  std::normal_distribution<float> normal(0.0f, 0.02f);
  for (auto& v : w.values) v = normal(random);
  constexpr std::uint16_t block_rows = 128, block_columns = 64;
  std::uint16_t tile = 0;
  for (std::uint16_t r = 0; r < w.inner; r += block_rows) {
    for (std::uint16_t c = 0; c < w.columns; c += block_columns) {
      BlockPlacement block;
      block.tile = static_cast<std::uint16_t>(tile++ % 1472);
      block.address = 0x90000;
      block.row_start = r;
      block.rows = block_rows;
      block.column_start = c;
      block.columns = block_columns;
      w.blocks.push_back(block);
    }
  }
  return w;
}

// Best-of-several single-threaded memcpy throughput of the weight's bytes.
double memcpy_bytes_per_second(const Weight& w) {
  static std::map<std::size_t, double> cache;
  if (auto it = cache.find(w.input_bytes()); it != cache.end()) return it->second;
  std::vector<std::uint8_t> destination(w.input_bytes(), 1);
  double best = 0.0;
  for (int round = 0; round < 20; ++round) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(destination.data(), w.values.data(), w.input_bytes());
    benchmark::ClobberMemory();
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    best = std::max(best, static_cast<double>(w.input_bytes()) / seconds.count());
  }
  return cache[w.input_bytes()] = best;
}

template <typename Serialise>
void run(benchmark::State& state, Serialise serialise) {
  const Weight& w = weight(static_cast<int>(state.range(0)));
  ipu_common::set_thread_count(static_cast<std::size_t>(state.range(1)));
  const double memcpy_rate = memcpy_bytes_per_second(w);
  std::chrono::duration<double> elapsed{0};
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto bytes = serialise(w);
    benchmark::DoNotOptimize(bytes.data());
    elapsed += std::chrono::steady_clock::now() - start;
  }
  ipu_common::set_thread_count(0);
  const double rate =
      static_cast<double>(w.input_bytes()) * static_cast<double>(state.iterations()) / elapsed.count();
  state.SetBytesProcessed(static_cast<std::int64_t>(w.input_bytes()) * state.iterations());
  state.counters["input_GBps"] = rate / 1e9;
  state.counters["memcpy_GBps"] = memcpy_rate / 1e9;
  state.counters["ratio_vs_memcpy"] = rate / memcpy_rate;
}

void BM_Memcpy(benchmark::State& state) {
  const Weight& w = weight(static_cast<int>(state.range(0)));
  std::vector<std::uint8_t> destination(w.input_bytes(), 1);
  for (auto _ : state) {
    std::memcpy(destination.data(), w.values.data(), w.input_bytes());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(w.input_bytes()) * state.iterations());
}

void BM_F16(benchmark::State& state) {
  run(state,
      [](const Weight& w) { return blocked::blocked_matrix_f16(w.blocks, blocked::kGemmWeightOrder, w); });
}

void BM_F8(benchmark::State& state) {
  const auto order = static_cast<blocked::BlockOrder>(state.range(2));
  run(state, [order](const Weight& w) {
    const auto scales = blocked::f143_block_scales(w.blocks, w);
    return blocked::blocked_matrix_f8_f143_by_block(w.blocks, order, scales, w);
  });
}

// Arguments: weight (0 = 4352 x 1152, 1 = 1152 x 3456), workers (0 = all).
BENCHMARK(BM_Memcpy)->ArgNames({"weight"})->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_F16)
    ->ArgNames({"weight", "workers"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_F8)
    ->ArgNames({"weight", "workers", "order"})
    ->ArgsProduct({{0, 1}, {0, 1}, {4, 5}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
