// Packaging of a full-size encoder schedule: SigLIP so400m/14 at 384 px (one
// image, 1472 tiles, FP8 weights by default) with a few encoder layers, one
// repeated region over them, the post-LayerNorm and the pooling head, bound to
// the host the way the run program binds it, then packaged through the run's
// entry point with the stand-in static runtime and one stand-in object per
// kernel the schedule calls. The assembly runs once, outside the timing; each
// iteration packages a fresh copy of the bound graph, the last one the bound
// graph itself (so a single-iteration run at 27 layers holds one graph, as the
// run program does).
//
// Reported: the packaging time (the benchmark's time), the number of attempts
// and each attempt's milliseconds (from the packager's attempt events), the
// process CPU seconds of the packaging (all threads; on a shared machine the
// wall time depends on the load), the assembly time, the resident memory
// before packaging and the peak resident memory while packaging (the
// high-water mark is reset before each run). The label is the application's
// build digest, so that runs before and after a change of the packager can be
// compared for identical results. Also per attempt: the milliseconds of its
// lowering step ("lowered and compacted tile programs").
// The layer count is the argument; MARWEN_BENCH_PACKAGING_LAYERS (a list such
// as "3,27") replaces the default list.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "encoder_graph_fixture.hpp"
#include "ipu_common/log.hpp"
#include "ipu_package/digest.hpp"
#include "ipu_runtime/packager/packaging.hpp"
#include "marwen/encoder_configuration.hpp"
#include "marwen/encoder_graph.hpp"
#include "marwen/host_bindings.hpp"
#include "marwen/patch_embedding.hpp"
#include "stand_in_sdk/stand_in_objects.hpp"

namespace marwen {
namespace {

using Objects = std::vector<std::vector<std::uint8_t>>;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
double status_mib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
  }
  return 0;
}

// User and system CPU seconds of the whole process so far (every thread).
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Resets the process's resident high-water mark (VmHWM).
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The stand-in static runtime and one stand-in object per kernel called.
Objects stand_in_objects(const ipu_compiler::Schedule& schedule) {
  std::set<std::string> names;
  for (const auto& phase : schedule.phases) {
    if (const auto* compute = phase.if_compute()) {
      for (const auto& command : compute->commands) names.insert(command->key->kernel);
    }
  }
  Objects objects{stand_in_sdk::static_runtime_object()};
  const std::vector<std::string> kernels(names.begin(), names.end());
  for (auto& object : stand_in_sdk::kernel_objects(kernels)) objects.push_back(std::move(object));
  return objects;
}

// The bound graph of `layers` so400m encoder layers with the full model's
// tail, its template regions and device objects.
struct BoundEncoder {
  ipu_runtime::ExecutableGraph graph;
  std::vector<ipu_runtime::StaticTemplateRegion> regions;
  Objects objects;
  std::uint32_t invocations = 1;
  double assembly_seconds = 0;
  std::size_t phases = 0;
};

BoundEncoder bind_encoder(std::size_t layers) {
  auto config = test::so400m_config();
  config.num_hidden_layers = layers;
  const auto weights = test::model_weights(config);
  const auto reference = test::pixel_reference(config);
  const auto settings = test::env({{"IPU_SIGLIP_LAYER_COUNT", std::to_string(layers)},
                                   {"IPU_SIGLIP_FULL_MODEL", "1"}});
  const auto configuration = read_encoder_configuration(settings, test::dimensions_of(config));
  const auto row_block = configuration.default_row_block;
  const auto started = std::chrono::steady_clock::now();
  auto embedding = plan_patch_embedding(weights, reference, configuration.sizes, row_block);
  auto probe = test::recorded_probe(configuration, embedding, weights, row_block);
  auto request = EncoderGraphRequest::of(configuration, std::move(embedding), row_block, configuration.tuning,
                                         std::move(probe), configuration.leading_layers_sharing_first_precision(),
                                         std::nullopt);
  auto graph = assemble_encoder_graph(std::move(request), weights, settings);
  BoundEncoder bound;
  bound.objects = stand_in_objects(graph.schedule);
  bound.regions = static_template_regions(graph.repeated_regions, settings);
  auto host = bind_host_tensors(graph, settings);
  bound.assembly_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  bound.phases = host.graph.schedule.phases.size();
  bound.invocations = host.invocations;
  bound.graph = std::move(host.graph);
  return bound;
}

void BM_PackageEncoder(benchmark::State& bench) {
  const auto layers = static_cast<std::size_t>(bench.range(0));
  auto bound = bind_encoder(layers);
  std::vector<std::uint64_t> attempt_ms;
  std::vector<std::uint64_t> lowering_ms;
  double rss_before = 0;
  double peak_rss = 0;
  double cpu_seconds = 0;
  std::string digest;
  benchmark::IterationCount iteration = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    auto graph = ++iteration < bench.max_iterations ? bound.graph : std::move(bound.graph);
    rss_before = status_mib("VmRSS");
    reset_peak_rss();
    ipu_common::log::ScopedCapture capture(ipu_common::log::Filter::parse("warn,ipu_runtime=info"));
    const double cpu_start = process_cpu_seconds();
    bench.ResumeTiming();
    auto application = ipu_runtime::package_graph_repeated_with_templates_owned(
        std::move(graph), bound.objects, bound.regions, bound.invocations);
    benchmark::DoNotOptimize(application);
    bench.PauseTiming();
    digest = ipu_package::hex_digest(application.build_digest());
    cpu_seconds = process_cpu_seconds() - cpu_start;
    peak_rss = status_mib("VmHWM");
    attempt_ms.clear();
    lowering_ms.clear();
    for (const auto& event : capture.events()) {
      if (event.message == "lowered and compacted tile programs") {
        lowering_ms.push_back(std::get<std::uint64_t>(*event.field("total_ms")));
        continue;
      }
      if (event.message != "completed graph packaging attempt" &&
          event.message != "restarting graph packaging after memory relayout")
        continue;
      attempt_ms.push_back(std::get<std::uint64_t>(*event.field("elapsed_ms")));
    }
    bench.ResumeTiming();
  }
  bench.SetLabel("build digest " + digest);
  bench.counters["layers"] = static_cast<double>(layers);
  bench.counters["phases"] = static_cast<double>(bound.phases);
  bench.counters["regions"] = static_cast<double>(bound.regions.size());
  bench.counters["objects"] = static_cast<double>(bound.objects.size());
  bench.counters["assembly_s"] = bound.assembly_seconds;
  bench.counters["attempts"] = static_cast<double>(attempt_ms.size());
  for (std::size_t i = 0; i < attempt_ms.size(); ++i)
    bench.counters[fmt::format("attempt{}_ms", i + 1)] = static_cast<double>(attempt_ms[i]);
  for (std::size_t i = 0; i < lowering_ms.size(); ++i)
    bench.counters[fmt::format("lowering{}_ms", i + 1)] = static_cast<double>(lowering_ms[i]);
  bench.counters["cpu_s"] = cpu_seconds;
  bench.counters["rss_before_mib"] = rss_before;
  bench.counters["peak_rss_mib"] = peak_rss;
}

std::vector<std::int64_t> layer_counts() {
  const char* text = std::getenv("MARWEN_BENCH_PACKAGING_LAYERS");
  if (text == nullptr || *text == '\0') return {3};
  std::vector<std::int64_t> counts;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) counts.push_back(std::stoll(item));
  return counts;
}

const bool registered = [] {
  auto* bench = benchmark::RegisterBenchmark("BM_PackageEncoder", BM_PackageEncoder);
  for (const std::int64_t layers : layer_counts()) bench->Arg(layers);
  bench->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
  return true;
}();

}  // namespace
}  // namespace marwen
