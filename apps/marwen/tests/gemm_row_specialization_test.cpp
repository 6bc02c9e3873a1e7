/*
 * Tests specialize_gemm_row_operations, which renames GEMM kernels ending in _small_rows or
 * _large_rows. The new name carries the row, inner and output block sizes taken from the first
 * three values of the specialization key. Only phases in the half-open range given by the last two
 * arguments are changed; exchange phases are skipped and other kernels are left alone. Commands
 * reached through other phases or copies keep their original names.
 */
#include "marwen/gemm_row_specialization.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ipu_compiler/core/kernel_command.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

// Kernel command whose key sets only the kernel name and values; every other key field keeps its
// default.
ipu_compiler::KernelCommandPtr command(std::string kernel, std::vector<std::uint64_t> values) {
  ipu_compiler::SpecializationKey key;
  key.kernel = std::move(kernel);
  key.values = std::move(values);
  ipu_compiler::KernelCommand c;
  c.key = ipu_compiler::make_specialization_key(std::move(key));
  return ipu_compiler::make_kernel_command(std::move(c));
}

// Kernel name of command i in a compute phase; at() stops on an index past the end.
std::string kernel_of(const ipu_compiler::Phase& phase, std::size_t i) {
  return phase.compute().commands.at(i)->key->kernel;
}

TEST(GemmRowSpecialization, RenamesGenericGemmKernelsOnly) {
  struct Case {
    const char* kernel;
    std::vector<std::uint64_t> values;
    const char* expected;
  };
  // Values 48, 64, 32 give rows 48, inner 64 and output 32, and a fourth value such as 9 is
  // ignored. Names lacking both a gemm_ prefix and a _small_rows or _large_rows suffix stay as
  // they are.
  const std::vector<Case> cases = {
      {"gemm_f16_accumulate_large_rows", {48, 64, 32}, "gemm_f16_accumulate_rows_48_inner_64_output_32"},
      {"gemm_f16_init_small_rows", {64, 64, 64, 9}, "gemm_f16_init_rows_64_inner_64_output_64"},
      {"gemm_f8_init_large_rows", {24, 128, 64}, "gemm_f8_init_rows_24_inner_128_output_64"},
      {"copy_u64", {}, "copy_u64"},
      {"gemm_rows", {}, "gemm_rows"},
      {"attention_qk_init_small_rows", {}, "attention_qk_init_small_rows"},
  };
  for (const Case& c : cases) {
    std::vector<ipu_compiler::Phase> phases{ipu_compiler::Phase::Compute{{command(c.kernel, c.values)}, 0}};
    specialize_gemm_row_operations(phases, 0, 1);
    EXPECT_EQ(kernel_of(phases[0], 0), c.expected) << c.kernel;
  }
}

TEST(GemmRowSpecialization, ChangesOnlyTheRangeAndKeepsSharedCommandsIntact) {
  const auto shared = command("gemm_f16_init_small_rows", {16, 64, 64});
  std::vector<ipu_compiler::Phase> phases{ipu_compiler::Phase::Compute{{shared}, 0},
                                          ipu_compiler::Phase::Exchange{},
                                          ipu_compiler::Phase::Compute{{shared, shared}, 2}};
  const std::vector<ipu_compiler::Phase> copy = phases;
  // The range 1 to 3 covers phases 1 and 2; phase 1 is an exchange phase and phase 0 lies outside,
  // so only phase 2 changes.
  specialize_gemm_row_operations(phases, 1, 3);
  EXPECT_EQ(kernel_of(phases[0], 0), "gemm_f16_init_small_rows");
  EXPECT_EQ(kernel_of(phases[2], 0), "gemm_f16_init_rows_16_inner_64_output_64");
  // Both uses of shared in phase 2 still point at one key after renaming.
  EXPECT_EQ(phases[2].compute().commands[0]->key, phases[2].compute().commands[1]->key);
  EXPECT_EQ(kernel_of(copy[2], 0), "gemm_f16_init_small_rows");
  // The original command keeps its name, so renaming installs new commands instead of editing
  // shared ones in place.
  EXPECT_EQ(shared->key->kernel, "gemm_f16_init_small_rows");
}

TEST(GemmRowSpecialization, StopsOnMissingBlockShapesAndBadRanges) {
  // Each missing size has its own message: no values at all, no inner size, no output size.
  const std::vector<std::pair<std::vector<std::uint64_t>, const char*>> cases = {
      {{}, "GEMM row specialization requires its block shape"},
      {{64}, "GEMM specialization requires its inner block shape"},
      {{64, 64}, "GEMM specialization requires its output block shape"},
  };
  for (const auto& [values, message] : cases) {
    std::vector<ipu_compiler::Phase> phases{
        ipu_compiler::Phase::Compute{{command("gemm_f16_init_small_rows", values)}, 0}};
    EXPECT_EQ(test::stop_text([&] { specialize_gemm_row_operations(phases, 0, 1); }), message);
  }
  std::vector<ipu_compiler::Phase> phases(1, ipu_compiler::Phase::Exchange{});
  // A range ending past the only phase stops with some message instead of running.
  EXPECT_NE(test::stop_text([&] { specialize_gemm_row_operations(phases, 0, 2); }), "<no stop>");
}

}  // namespace
}  // namespace marwen
