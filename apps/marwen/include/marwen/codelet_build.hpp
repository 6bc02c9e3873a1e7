// The codelet build driver: works out which device objects a finished
// schedule needs (the static runtime, the fixed codelets, one object per GEMM
// shape, four per attention kernel variant, and the FP8 expand and quantize
// pairs when the schedule calls them), builds them one after another through
// the toolchain and its kernel cache, and returns the object files' bytes in
// the order the packager links them. Called on the MAP-only road, in the
// blocking search's suffix step and on the full road.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_elf/kernel_artifact.hpp"
#include "ipu_runtime/siglip/attention_kernel_variant.hpp"
#include "marwen/environment.hpp"
#include "marwen/kernel_variant_recipes.hpp"

namespace marwen {

// The nineteen fixed recipes, in recipe order (recipe n at index n - 1), with
// sources in `device_folder`. `plan` gives the attention pack and unpack
// shapes; `stochastic_rounding` off adds "-DQUANTIZE_STOCHASTIC_ROUNDING=0"
// to the quantize wrapper (recipe 7).
std::vector<CodeletBuild> fixed_codelet_builds(const std::filesystem::path& device_folder,
                                               const ipu_compiler::attention::FlashAttentionPlan& plan,
                                               bool stochastic_rounding);

// <temporary folder>/"marwen-<pid>": TMPDIR when set and not empty, else "/tmp".
std::filesystem::path codelet_work_folder(const Environment& env, std::uint64_t process_id);

// Runs one build and returns its artifact (the toolchain's compile).
using CodeletBuilder = std::function<ipu_elf::KernelArtifact(const CodeletBuild&)>;
// Makes the builder of one driver call from the SDK root and the work folder.
using CodeletBuilderFactory = std::function<CodeletBuilder(const std::filesystem::path& sdk_root,
                                                           const std::filesystem::path& work_folder)>;

// The toolchain of the SDK root, compiling into `work_folder`.
CodeletBuilder toolchain_builder(const std::filesystem::path& sdk_root,
                                 const std::filesystem::path& work_folder);

using ObjectBytes = std::vector<std::uint8_t>;

// Builds everything the schedule needs and returns the object files' bytes:
// the fixed objects (recipes 1-3, 8-19), the GEMM shapes in key order, four
// objects per variant in list order, then the expand pair and the quantize
// pair when built. Stops the run (RunError) when POPLAR_SDK_ENABLED is unset
// (before anything else), when IPU_SIGLIP_NATIVE_FP8_STOCHASTIC_ROUNDING does
// not parse, or when the plans are empty or disagree on their shapes.
// Returns through ElfError the first failing build or GEMM name and the first
// object file that cannot be read.
std::vector<ObjectBytes> compile_objects(
    const Environment& env, const ipu_compiler::Schedule& schedule,
    std::span<const ipu_compiler::attention::FlashAttentionPlan> plans,
    std::span<const ipu_runtime::siglip::AttentionKernelVariant> variants);

// The same with the device folder, the process id of the work folder and the
// builder given (tests).
std::vector<ObjectBytes> compile_objects(
    const Environment& env, const ipu_compiler::Schedule& schedule,
    std::span<const ipu_compiler::attention::FlashAttentionPlan> plans,
    std::span<const ipu_runtime::siglip::AttentionKernelVariant> variants,
    const std::filesystem::path& device_folder, std::uint64_t process_id,
    const CodeletBuilderFactory& make_builder);

}  // namespace marwen
