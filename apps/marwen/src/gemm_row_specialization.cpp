// Renaming of GEMM kernels to their block shapes.
#include "marwen/gemm_row_specialization.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>

#include "ipu_common/fatal.hpp"
#include "marwen/run_error.hpp"

namespace marwen {
namespace {

// The base of a row-class GEMM name, or empty when the name is not one.
std::string_view row_class_base(std::string_view name) {
  for (const std::string_view ending : {std::string_view("_small_rows"), std::string_view("_large_rows")}) {
    if (name.ends_with(ending)) {
      const auto base = name.substr(0, name.size() - ending.size());
      return base.starts_with("gemm_") ? base : std::string_view();
    }
  }
  return {};
}

void require_block_shape(const ipu_compiler::SpecializationKey& key) {
  static constexpr std::array<std::string_view, 3> kMissing = {
      "GEMM row specialization requires its block shape",
      "GEMM specialization requires its inner block shape",
      "GEMM specialization requires its output block shape"};
  if (key.values.size() < kMissing.size()) fail_check("{}", kMissing[key.values.size()]);
}

}  // namespace

void specialize_gemm_row_operations(std::vector<ipu_compiler::Phase>& phases, std::size_t first,
                                    std::size_t end) {
  if (first > end || end > phases.size())
    ipu_common::fatal("GEMM specialization phase range is out of bounds");
  for (std::size_t p = first; p < end; ++p) {
    auto* compute = phases[p].if_compute();
    if (compute == nullptr) continue;
    for (auto& command : compute->commands) {
      const auto base = row_class_base(command->key->kernel);
      if (base.empty()) continue;
      require_block_shape(*command->key);
      const auto& values = command->key->values;
      auto renamed = fmt::format("{}_rows_{}_inner_{}_output_{}", base, values[0], values[1], values[2]);
      ipu_compiler::with_edit(command, [&](ipu_compiler::KernelCommand& edited) {
        ipu_compiler::with_edit(
            edited.key, [&](ipu_compiler::SpecializationKey& key) { key.kernel = std::move(renamed); });
      });
    }
  }
}

}  // namespace marwen
