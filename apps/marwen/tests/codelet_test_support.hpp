// Helpers of the codelet build tests: schedules that hold only the kernel
// names the build driver reads, and a scratch folder.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "ipu_compiler/core/kernel_command.hpp"
#include "ipu_compiler/core/phase.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_compiler/core/specialization_key.hpp"

namespace marwen::test {

// One compute phase per kernel name, with an exchange phase in front.
inline ipu_compiler::Schedule schedule_with(const std::vector<std::string>& kernels) {
  ipu_compiler::Schedule schedule;
  schedule.phases.emplace_back(ipu_compiler::Phase::Exchange{});
  for (const auto& kernel : kernels) {
    ipu_compiler::Phase::Compute compute;
    compute.operation = schedule.phases.size();
    ipu_compiler::SpecializationKey key;
    key.kernel = kernel;
    ipu_compiler::KernelCommand command;
    command.key = std::make_shared<const ipu_compiler::SpecializationKey>(std::move(key));
    compute.commands.push_back(ipu_compiler::make_kernel_command(std::move(command)));
    schedule.phases.emplace_back(std::move(compute));
  }
  return schedule;
}

// A new empty folder under the system's temporary folder.
inline std::filesystem::path scratch_folder(const std::string& name) {
  static std::atomic<int> counter{0};
  auto folder = std::filesystem::temp_directory_path() /
                ("marwen-test-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace marwen::test
