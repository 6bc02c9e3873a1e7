/*
 * Compiles the device objects a run links and reads each one back as bytes. compile_objects makes
 * one compiler from the SDK root in the environment and a per-process work folder. It then
 * compiles, in this order: the fixed recipes; one gemm object per variant key of the schedule; and
 * the objects of each attention variant. The fixed recipes come from fixed_codelet_builds, rebuilt
 * as the rounding switch and the first attention plan become known. After all compiling, the
 * objects are read in a separate result order, with the optional expand and quantize pairs last.
 */
#include "marwen/codelet_build.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>
#include <system_error>

#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/toolchain.hpp"
#include "marwen/env_readers.hpp"
#include "marwen/run_error.hpp"

namespace marwen {
namespace {

using ipu_compiler::attention::FlashAttentionPlan;
using ipu_runtime::siglip::AttentionKernelVariant;

// The SDK root, read through required_env before anything is compiled.
constexpr std::string_view kSdkVariable = "POPLAR_SDK_ENABLED";
// Read with env_u32 and a default of 1; any nonzero value counts as on. The value reaches every
// gemm variant build, and 0 also adds -DQUANTIZE_STOCHASTIC_ROUNDING=0 to the quantize wrapper.
constexpr std::string_view kStochasticVariable = "IPU_SIGLIP_NATIVE_FP8_STOCHASTIC_ROUNDING";

// Recipe numbers of the fixed objects, in result order.
constexpr int kAlwaysFirst[] = {1, 2, 3};
// Numbers are 1-based positions in the list fixed_codelet_builds returns, so 8 is add_f16.S and 14
// is layer_norm_f16.S.
constexpr int kAlwaysMiddle[] = {8, 9, 10, 11, 12, 13, 14};
// The attention pack and unpack codelets and wrappers, the only recipes whose definitions take
// values from a plan.
constexpr int kAttentionShapes[] = {15, 16, 17, 18};
// Built and read only when the schedule uses the expand_f8_f143_to_f16 kernel.
constexpr int kExpandPair[] = {4, 5};
// Built and read only when some kernel name in the schedule starts with gemm_f8_.
constexpr int kQuantizePair[] = {6, 7};
// Compiled after every attention variant, yet read right after the attention shape objects and
// before the gemm objects.
constexpr int kWorkerSupport = 19;

// Returns true as soon as match accepts the kernel of any command in any compute phase. Phases
// with no compute part are skipped, and a schedule with no matching command gives false.
template <typename Match>
bool any_kernel(const ipu_compiler::Schedule& schedule, Match&& match) {
  for (const auto& phase : schedule.phases) {
    const auto* compute = phase.if_compute();
    if (compute == nullptr) continue;
    for (const auto& command : compute->commands) {
      if (match(std::string_view(command->key->kernel))) return true;
    }
  }
  return false;
}

// The whole file; ElfError::io naming the path when it cannot be read.
ObjectBytes read_object(const std::filesystem::path& path) {
  // The unique_ptr closes the file on every way out, including both throws below.
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  // The errno left by fopen is reported with the path.
  if (!file) throw ipu_elf::ElfError::io(std::error_code(errno, std::generic_category()), path.string());
  ObjectBytes bytes;
  std::uint8_t chunk[65536];
  // Reads in 64 KiB chunks, and a chunk shorter than the buffer ends the loop. For example, a
  // 70000-byte file is read as 65536 and then 4464 bytes.
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    bytes.insert(bytes.end(), chunk, chunk + got);
    if (got < sizeof chunk) break;
  }
  // A short chunk can mean an error as well as end of file; a read error is reported as EIO with
  // the path.
  if (std::ferror(file.get()) != 0) {
    throw ipu_elf::ElfError::io(std::error_code(EIO, std::generic_category()), path.string());
  }
  return bytes;
}

// Only one set of attention shape objects is built, from the first plan, so every plan must share
// the three values baked into them.
void check_plans_agree(std::span<const FlashAttentionPlan> plans) {
  if (plans.empty()) fail_check("codelet build needs at least one attention plan");
  const auto& first = plans.front();
  for (const auto& plan : plans) {
    if (plan.head_dimension != first.head_dimension ||
        plan.padded_head_dimension != first.padded_head_dimension ||
        plan.key_block_columns != first.key_block_columns) {
      fail_check(
          "attention plans disagree on head dimension, padded head dimension and key block columns "
          "({}, {}, {} against {}, {}, {})",
          plan.head_dimension, plan.padded_head_dimension, plan.key_block_columns, first.head_dimension,
          first.padded_head_dimension, first.key_block_columns);
    }
  }
}

}  // namespace

// Returns the 19 recipes in recipe-number order, so entry number-1 is recipe number;
// compile_objects indexes it that way. Only the quantize wrapper reads stochastic_rounding. Only
// the two attention codelets read the plan, and the unpack codelet takes just the head dimension.
std::vector<CodeletBuild> fixed_codelet_builds(const std::filesystem::path& device_folder,
                                               const FlashAttentionPlan& plan, bool stochastic_rounding) {
  const auto build = [&](std::string_view source, std::string_view label,
                         std::vector<std::string> definitions) {
    return CodeletBuild{device_folder / source, std::string(label), std::move(definitions)};
  };
  std::vector<std::string> quantize_wrapper;
  // With rounding on, the wrapper gets no definition at all.
  if (!stochastic_rounding) quantize_wrapper.emplace_back("-DQUANTIZE_STOCHASTIC_ROUNDING=0");
  const auto h = plan.head_dimension;
  return {
      build("static_runtime.S", "runtime", {}),
      build("check_finite_f16.cpp", "check-finite-f16-codelet", {"-O1"}),
      build("check_finite_f16.S", "check-finite-f16-wrapper", {}),
      build("expand_f8_f143_to_f16.cpp", "expand-f8-codelet", {}),
      build("expand_f8_f143_to_f16.S", "expand-f8-wrapper", {}),
      build("quantize_a16_to_a32_f143.cpp", "quantize-a16-to-a32-f143-codelet", {}),
      build("quantize_a16_to_a32_f143.S", "quantize-a16-to-a32-f143-wrapper", std::move(quantize_wrapper)),
      build("add_f16.S", "add-f16", {}),
      build("add_bias_f16.S", "add-bias-f16", {}),
      build("relayout_f16.S", "relayout-f16", {}),
      build("reblock_f16.S", "reblock-f16", {}),
      build("gelu_relayout_f16.S", "gelu-relayout-f16", {}),
      build("layer_norm_f16.cpp", "layer-norm-codelet", {"-O1"}),
      build("layer_norm_f16.S", "layer-norm-wrapper", {}),
      build("attention_pack_f16.cpp", "attention-pack-codelet",
            {"-O1", fmt::format("-DATTENTION_HEAD_DIMENSION={}", h),
             fmt::format("-DATTENTION_PADDED_HEAD_DIMENSION={}", plan.padded_head_dimension),
             fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", plan.key_block_columns)}),
      build("attention_pack_f16.S", "attention-pack-wrapper", {}),
      build("attention_unpack_f16.cpp", "attention-unpack-codelet",
            {"-O1", fmt::format("-DATTENTION_HEAD_DIMENSION={}", h)}),
      build("attention_unpack_f16.S", "attention-unpack-wrapper", {}),
      build("worker_support.S", "worker-support", {}),
  };
}

// Uses TMPDIR, or /tmp when TMPDIR is unset or empty, plus a per-process name. For example,
// process 4321 with no TMPDIR gives /tmp/marwen-4321.
std::filesystem::path codelet_work_folder(const Environment& env, std::uint64_t process_id) {
  auto temporary = env.path("TMPDIR");
  if (!temporary || temporary->empty()) temporary = std::filesystem::path("/tmp");
  return *temporary / fmt::format("marwen-{}", process_id);
}

CodeletBuilder toolchain_builder(const std::filesystem::path& sdk_root,
                                 const std::filesystem::path& work_folder) {
  // The toolchain is made once from the SDK root and kept in the builder, so every compile shares
  // it and writes into work_folder.
  return [toolchain = ipu_elf::Toolchain::from_sdk(sdk_root), work_folder](const CodeletBuild& build) {
    return toolchain.compile(build.source, work_folder, build.label, build.definitions);
  };
}

std::vector<ObjectBytes> compile_objects(const Environment& env, const ipu_compiler::Schedule& schedule,
                                         std::span<const FlashAttentionPlan> plans,
                                         std::span<const AttentionKernelVariant> variants) {
  // Binds the real device source folder, this process's id and the toolchain builder; the overload
  // below takes these as arguments.
  return compile_objects(env, schedule, plans, variants, device_source_folder(),
                         static_cast<std::uint64_t>(::getpid()), toolchain_builder);
}

std::vector<ObjectBytes> compile_objects(const Environment& env, const ipu_compiler::Schedule& schedule,
                                         std::span<const FlashAttentionPlan> plans,
                                         std::span<const AttentionKernelVariant> variants,
                                         const std::filesystem::path& device_folder, std::uint64_t process_id,
                                         const CodeletBuilderFactory& make_builder) {
  const std::filesystem::path sdk_root = required_env(env, kSdkVariable);
  const CodeletBuilder compile = make_builder(sdk_root, codelet_work_folder(env, process_id));

  // The fixed recipes' definitions depend on the switch and the first plan,
  // which are read later; the recipes built before them take none.
  FlashAttentionPlan no_plan;
  // Slots are indexed by recipe number minus one. The expand and quantize slots stay default when
  // those recipes are skipped, and they are then never read.
  std::vector<ipu_elf::KernelArtifact> fixed(19);
  const auto build_fixed = [&](std::span<const int> numbers, const std::vector<CodeletBuild>& recipes) {
    for (const int number : numbers) fixed[number - 1] = compile(recipes[number - 1]);
  };
  // Recipes 1 to 3 take no switch or plan definitions, so any recipe list gives the same builds
  // for them.
  build_fixed(kAlwaysFirst, fixed_codelet_builds(device_folder, no_plan, true));

  const bool stochastic = env_u32(env, kStochasticVariable, 1) != 0;
  const auto gemm_source = device_folder / "gemm_f16_64_amp.S";
  std::vector<ipu_elf::KernelArtifact> gemm;
  // One build per key, kept in key order for reading.
  for (const auto& key : gemm_variant_keys(schedule)) {
    gemm.push_back(compile(gemm_variant_build(gemm_source, key, stochastic)));
  }

  const bool expand = any_kernel(schedule, [](std::string_view k) { return k == "expand_f8_f143_to_f16"; });
  const bool quantize = any_kernel(schedule, [](std::string_view k) { return k.starts_with("gemm_f8_"); });
  // Recipes with the real switch but no plan; they serve every fixed build except 1 to 3 and 15 to
  // 18.
  const auto switched = fixed_codelet_builds(device_folder, no_plan, stochastic);
  if (expand) build_fixed(kExpandPair, switched);
  if (quantize) build_fixed(kQuantizePair, switched);
  build_fixed(kAlwaysMiddle, switched);

  // An empty or disagreeing plan list stops the run only here, after the earlier compiles.
  check_plans_agree(plans);
  const auto& plan = plans.front();
  build_fixed(kAttentionShapes, fixed_codelet_builds(device_folder, plan, stochastic));

  std::vector<ipu_elf::KernelArtifact> attention;
  for (const auto& variant : variants) {
    // Every build of every variant, in variant order, follows the first plan's shape.
    for (const auto& build : attention_variant_builds(device_folder, plan, variant)) {
      attention.push_back(compile(build));
    }
  }
  // A one-element span over the single recipe number.
  build_fixed(std::span<const int>(&kWorkerSupport, 1), switched);

  std::vector<ObjectBytes> objects;
  // Reading starts only after every compile has finished.
  const auto read = [&](const ipu_elf::KernelArtifact& artifact) {
    objects.push_back(read_object(artifact.object));
  };
  // The result order is first, middle, attention shapes, worker support, then gemm, then attention
  // variants.
  for (const int number : kAlwaysFirst) read(fixed[number - 1]);
  for (const int number : kAlwaysMiddle) read(fixed[number - 1]);
  for (const int number : kAttentionShapes) read(fixed[number - 1]);
  read(fixed[kWorkerSupport - 1]);
  for (const auto& artifact : gemm) read(artifact);
  for (const auto& artifact : attention) read(artifact);
  // The optional pairs come last so the indices of the objects before them do not depend on the
  // schedule.
  if (expand) {
    for (const int number : kExpandPair) read(fixed[number - 1]);
  }
  if (quantize) {
    for (const int number : kQuantizePair) read(fixed[number - 1]);
  }
  return objects;
}

}  // namespace marwen
