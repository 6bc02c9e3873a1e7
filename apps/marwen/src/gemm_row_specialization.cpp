/*
 * Renames GEMM kernel specialization keys so that each kernel name carries its row, inner and
 * output block sizes. specialized_gemm_kernel_name turns one key into the new name: it strips a
 * "_small_rows" or "_large_rows" ending, accepts only bases that start with "gemm_", and appends
 * the first three key values. specialize_gemm_row_operations walks the compute phases in a
 * half-open range and builds at most one replacement key per distinct key object. It then points
 * each GEMM command at that replacement; commands whose key is not a GEMM kernel keep their key.
 */
#include "marwen/gemm_row_specialization.hpp"

#include <fmt/format.h>

#include <string_view>
#include <unordered_map>

#include "ipu_compiler/core/kernel_command.hpp"
#include "marwen/run_error.hpp"

namespace marwen {

std::optional<std::string> specialized_gemm_kernel_name(const ipu_compiler::SpecializationKey& key) {
  const std::string_view name = key.kernel;
  std::string_view base;
  // A name with neither ending leaves base empty, so it fails the prefix test below; a plain
  // "gemm_" name without either ending is not specialized.
  for (const std::string_view ending : {std::string_view("_small_rows"), std::string_view("_large_rows")}) {
    if (name.ends_with(ending)) base = name.substr(0, name.size() - ending.size());
  }
  if (!base.starts_with("gemm_")) return std::nullopt;
  // Keys with fewer than three values fail, each count with its own message. Values after the
  // third are ignored.
  switch (key.values.size()) {
    case 0:
      fail_check("GEMM row specialization requires its block shape");
    case 1:
      fail_check("GEMM specialization requires its inner block shape");
    case 2:
      fail_check("GEMM specialization requires its output block shape");
    default:
      break;
  }
  // Example: "gemm_f16_small_rows" with values {64, 32, 128} becomes
  // "gemm_f16_rows_64_inner_32_output_128".
  return fmt::format("{}_rows_{}_inner_{}_output_{}", base, key.values[0], key.values[1], key.values[2]);
}

void specialize_gemm_row_operations(std::vector<ipu_compiler::Phase>& phases, std::size_t first,
                                    std::size_t end) {
  // first == end is an empty range and does nothing.
  if (first > end || end > phases.size()) {
    fail_check("GEMM specialization phase range {}..{} lies outside {} phases", first, end, phases.size());
  }
  // One renamed key per original key, so shared keys stay shared. The map
  // keeps each original alive, so no address is reused while it runs.
  struct Renamed {
    ipu_compiler::SpecializationKeyPtr original;
    ipu_compiler::SpecializationKeyPtr replacement;  // null: not a GEMM kernel
  };
  // Keyed by address, so two key objects with equal contents get separate replacements.
  std::unordered_map<const ipu_compiler::SpecializationKey*, Renamed> renamed;
  // Neighbouring commands mostly share a key: the last one looked up.
  const ipu_compiler::SpecializationKey* last_key = nullptr;
  const Renamed* last = nullptr;
  for (std::size_t p = first; p < end; ++p) {
    ipu_compiler::Phase::Compute* compute = phases[p].if_compute();
    if (compute == nullptr) continue;
    for (ipu_compiler::KernelCommandPtr& command : compute->commands) {
      const ipu_compiler::SpecializationKey* key = command->key.get();
      // When the key is the same as the previous command's, the hash lookup is skipped.
      if (key != last_key) {
        auto found = renamed.find(key);
        if (found == renamed.end()) {
          ipu_compiler::SpecializationKeyPtr replacement;
          if (std::optional<std::string> name = specialized_gemm_kernel_name(*key)) {
            ipu_compiler::SpecializationKey copy = *key;
            copy.kernel = std::move(*name);
            replacement = ipu_compiler::make_specialization_key(std::move(copy));
          }
          // The stored original is what keeps that key alive and its address unique for the map's
          // lifetime.
          found = renamed.emplace(key, Renamed{command->key, std::move(replacement)}).first;
        }
        last_key = key;
        last = &found->second;
      }
      if (!last->replacement) continue;
      // A command with a sole owner is changed in place; otherwise with_edit applies the same
      // change.
      if (ipu_compiler::KernelCommand* owned = ipu_compiler::edit_if_unique(command)) {
        owned->key = last->replacement;
        continue;
      }
      ipu_compiler::with_edit(command, [&](ipu_compiler::KernelCommand& c) { c.key = last->replacement; });
    }
  }
}

}  // namespace marwen
