// What a full-size benchmark step costs the process: wall seconds, CPU
// seconds of every thread, and the resident high-water mark, which the
// measurement resets at its start so each step reports its own peak (the
// memory it still holds from before included). The planning benchmarks
// report these as counters.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

namespace marwen::bench {

// User and system CPU seconds of the whole process so far.
inline double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The process's resident high-water mark (VmHWM) in MiB; 0 when unknown.
inline double peak_rss_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// One measured step: started on construction, reported by `report` as
// "<prefix>wall_s", "<prefix>cpu_s" and "<prefix>peak_rss_mib".
class StepUsage {
 public:
  StepUsage() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM
    cpu_start_ = process_cpu_seconds();
    wall_start_ = std::chrono::steady_clock::now();
  }

  void report(benchmark::State& state, const std::string& prefix = "") const {
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
    state.counters[prefix + "wall_s"] = wall;
    state.counters[prefix + "cpu_s"] = process_cpu_seconds() - cpu_start_;
    state.counters[prefix + "peak_rss_mib"] = peak_rss_mib();
  }

 private:
  double cpu_start_ = 0;
  std::chrono::steady_clock::time_point wall_start_;
};

}  // namespace marwen::bench
