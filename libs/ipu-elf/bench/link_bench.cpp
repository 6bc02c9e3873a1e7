// Linking one image per tile for a full C600 (1472 tiles) on the thread pool:
// a support image of 40 kernel objects and a static runtime shared by every
// tile, plus one small generated object per tile. The shared objects are
// parsed once per packaging attempt (timed) or, for comparison, per tile.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <vector>

#include "ipu_common/parallel.hpp"
#include "ipu_elf/link.hpp"
#include "ipu_elf/object_writer.hpp"

namespace ipu_elf {
namespace {

constexpr std::size_t kTiles = 1472;
constexpr std::uint32_t kKernels = 40;
constexpr std::uint32_t kCode = SHF_ALLOC | SHF_EXECINSTR;

std::vector<std::uint8_t> filled(std::uint32_t size, std::uint8_t byte) {
  return std::vector<std::uint8_t>(size, byte);
}

// The static runtime: the barrier and the completion routine.
std::vector<std::uint8_t> runtime_object() {
  ObjectWriter w;
  const auto text =
      w.add_section({.name = ".text", .flags = kCode, .contents = filled(0x200, 0x11), .addralign = 8});
  w.add_symbol({.name = "veltra_static_worker_barrier", .section = text, .type = STT_FUNC});
  w.add_symbol({.name = "veltra_static_complete", .section = text, .value = 0x100, .type = STT_FUNC});
  return w.write();
}

// A kernel: its entry, a local helper in its own section (named per kernel:
// the linked table refuses two placed locals of one name), read-only
// constants, an unused section and calls into the runtime.
std::vector<std::uint8_t> kernel_object(std::uint32_t k) {
  ObjectWriter w;
  const auto entry = w.add_section({.name = ".text.veltra_kernel",
                                    .flags = kCode,
                                    .contents = filled(0x180 + 8 * k, 0x22),
                                    .addralign = 8});
  const auto helper =
      w.add_section({.name = ".text.helper", .flags = kCode, .contents = filled(0x60, 0x33), .addralign = 4});
  const auto rodata =
      w.add_section({.name = ".rodata", .flags = SHF_ALLOC, .contents = filled(0x40, 0x44), .addralign = 8});
  const auto unused =
      w.add_section({.name = ".text.unused", .flags = kCode, .contents = filled(0x100, 0x55)});
  const auto helper_fn = w.add_symbol(
      {.name = fmt::format("helper_{}", k), .section = helper, .type = STT_FUNC, .binding = STB_LOCAL});
  const auto constants = w.add_symbol({.section = rodata, .type = STT_SECTION, .binding = STB_LOCAL});
  w.add_symbol({.name = "unused", .section = unused, .type = STT_FUNC, .binding = STB_LOCAL});
  w.add_symbol({.name = fmt::format("veltra_kernel_{}", k), .section = entry, .type = STT_FUNC});
  const auto barrier = w.add_symbol({.name = "veltra_static_worker_barrier"});
  for (std::uint32_t i = 0; i < 16; ++i) {
    w.add_relocation(entry, {.offset = 16 * i, .symbol = helper_fn, .type = 8});
    w.add_relocation(
        entry,
        {.offset = 16 * i + 4, .symbol = constants, .type = 3, .addend = static_cast<std::int32_t>(4 * i)});
    w.add_relocation(entry, {.offset = 16 * i + 8, .symbol = barrier, .type = 9});
  }
  w.add_relocation(helper, {.offset = 0, .symbol = constants, .type = 4});
  return w.write();
}

// The tile's generated program: its entry calls every kernel.
std::vector<std::uint8_t> tile_object(std::size_t tile) {
  ObjectWriter w;
  const auto text =
      w.add_section({.name = ".text",
                     .flags = kCode,
                     .contents = filled(0x400 + 4 * static_cast<std::uint32_t>(tile % 64), 0x66),
                     .addralign = 8});
  w.add_symbol({.name = "veltra_static_start", .section = text, .type = STT_FUNC});
  for (std::uint32_t k = 0; k < kKernels; ++k) {
    const auto kernel = w.add_symbol({.name = fmt::format("veltra_kernel_{}", k)});
    w.add_relocation(text, {.offset = 8 * k, .symbol = kernel, .type = 9});
  }
  const auto complete = w.add_symbol({.name = "veltra_static_complete"});
  w.add_relocation(text, {.offset = 8 * kKernels, .symbol = complete, .type = 9});
  return w.write();
}

struct Inputs {
  std::vector<std::vector<std::uint8_t>> support;  // the runtime, then the kernels
  std::vector<std::vector<std::uint8_t>> tiles;
  LinkOptions options;

  Inputs() {
    support.push_back(runtime_object());
    for (std::uint32_t k = 0; k < kKernels; ++k) support.push_back(kernel_object(k));
    for (std::size_t t = 0; t < kTiles; ++t) tiles.push_back(tile_object(t));
    options.regions = {{0x4c010, 0x80000}};
    options.entry = "veltra_static_start";
    options.relocation_base = 0x4c000;
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

// The packager's way: the support objects are parsed once and shared.
void BM_LinkTilesSharingParsedObjects(benchmark::State& state) {
  const Inputs& in = inputs();
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::vector<ParsedObject> support;
    support.reserve(in.support.size());
    for (const auto& object : in.support) support.emplace_back(object);
    const auto images = ipu_common::parallel_map_ordered(kTiles, [&](std::size_t tile) {
      const ParsedObject own(in.tiles[tile]);
      std::vector<const ParsedObject*> objects{&own};
      for (const auto& object : support) objects.push_back(&object);
      return link(objects, in.options);
    });
    bytes = images.back().bytes.size();
    benchmark::DoNotOptimize(images.data());
  }
  state.counters["image_bytes"] = static_cast<double>(bytes);
  state.counters["tiles_per_second"] =
      benchmark::Counter(static_cast<double>(kTiles), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LinkTilesSharingParsedObjects)->Unit(benchmark::kMillisecond)->UseRealTime();

// For comparison: every tile reads every object again.
void BM_LinkTilesFromBytes(benchmark::State& state) {
  const Inputs& in = inputs();
  for (auto _ : state) {
    const auto images = ipu_common::parallel_map_ordered(kTiles, [&](std::size_t tile) {
      std::vector<std::vector<std::uint8_t>> objects{in.tiles[tile]};
      objects.insert(objects.end(), in.support.begin(), in.support.end());
      return link(objects, in.options);
    });
    benchmark::DoNotOptimize(images.data());
  }
  state.counters["tiles_per_second"] =
      benchmark::Counter(static_cast<double>(kTiles), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LinkTilesFromBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

// One tile's link on one thread, the support objects parsed before.
void BM_LinkOneTile(benchmark::State& state) {
  const Inputs& in = inputs();
  std::vector<ParsedObject> support;
  for (const auto& object : in.support) support.emplace_back(object);
  for (auto _ : state) {
    const ParsedObject own(in.tiles[0]);
    std::vector<const ParsedObject*> objects{&own};
    for (const auto& object : support) objects.push_back(&object);
    benchmark::DoNotOptimize(link(objects, in.options));
  }
}
BENCHMARK(BM_LinkOneTile)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace ipu_elf
