// The emulated card running a whole packaged application as a marwen run
// does: loading through the bootloader, the host exchange, and every tile's
// program between the host phases. The package and its host input are the
// files a build-only run writes (IPU_SIGLIP_PACKAGE_OUTPUT and
// IPU_SIGLIP_INPUT_OUTPUT):
//
//   MARWEN_BENCH_PACKAGE    the package file
//   MARWEN_BENCH_INPUT      its host input file
//   MARWEN_BENCH_ATTENTION  "head,padded head,key block columns" of the
//                           attention build (the wrappers do not carry it)
//
// Reports the emulated time of one image (the graph call's invocation):
// `image_time`, the whole run divided by the graph's invocations. Skipped
// when the variables are unset.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "emulated_card/card.hpp"
#include "emulated_card/device_execution.hpp"
#include "emulated_card/device_program.hpp"
#include "emulated_card/stand_in_files.hpp"
#include "ipu_runtime/host_runner/host_runner.hpp"

namespace emulated_card {
namespace {

std::vector<std::uint8_t> read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<AttentionShape> attention_setting() {
  const char* text = std::getenv("MARWEN_BENCH_ATTENTION");
  if (text == nullptr) return std::nullopt;
  std::istringstream in(text);
  unsigned head = 0, padded = 0, keys = 0;
  char comma = 0;
  in >> head >> comma >> padded >> comma >> keys;
  return AttentionShape{static_cast<std::uint16_t>(head), static_cast<std::uint16_t>(padded),
                        static_cast<std::uint16_t>(keys)};
}

std::uint32_t graph_invocations(const DeviceProgram& program) {
  for (const DeviceCall& call : program.calls)
    if (call.name == "graph") return std::max<std::uint32_t>(call.invocations, 1);
  return 1;
}

void BM_PackagedImage(benchmark::State& state) {
  const char* package = std::getenv("MARWEN_BENCH_PACKAGE");
  const char* input = std::getenv("MARWEN_BENCH_INPUT");
  if (package == nullptr || input == nullptr) {
    state.SkipWithError("MARWEN_BENCH_PACKAGE and MARWEN_BENCH_INPUT name no package");
    return;
  }
  const auto application = ipu_package::Application::read(package);
  const std::vector<std::uint8_t> host_input = read_whole(input);
  const std::vector<std::uint8_t> bootloader = stand_in_bootloader_elf();
  const std::vector<std::uint8_t> configuration = configuration_image({});
  const auto attention = attention_setting();
  std::uint32_t invocations = 1;
  for (auto _ : state) {
    auto card = std::make_shared<EmulatedCard>();
    if (attention) card->kernel_settings().attention = attention;
    auto program = DeviceProgram::from_application(application);
    run_loaded_tiles(program);
    invocations = graph_invocations(program);
    card->set_device_program(std::move(program));
    const auto output = ipu_runtime::run_host_with_options(card, application, bootloader, configuration,
                                                           "/dev/ipu0", host_input, {});
    benchmark::DoNotOptimize(output.data());
  }
  state.counters["tiles"] = static_cast<double>(application.tiles.size());
  state.counters["image_time"] =
      benchmark::Counter(static_cast<double>(invocations) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PackagedImage)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace emulated_card
