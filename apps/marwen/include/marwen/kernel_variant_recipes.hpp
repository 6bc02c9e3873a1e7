// Kernel variant build recipes: the device codelets built once per shape. The
// blocked GEMM kernels are built once per (family, row block, inner block,
// output block) that the schedule's specialised GEMM kernel names ask for;
// the flash-attention kernels once per consolidated attention kernel variant.
// Every build names the global symbols of its object through its definitions,
// so the objects of one source can be linked into the same tile image. The
// codelet build driver (codelet_build.hpp) runs these recipes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_elf/kernel_artifact.hpp"
#include "ipu_elf/toolchain.hpp"
#include "ipu_runtime/siglip/attention_kernel_variant.hpp"

namespace marwen {

// One build as the toolchain runs it: a source file, the label its log lines
// show (not part of the kernel cache key) and the definitions in order.
struct CodeletBuild {
  std::filesystem::path source;
  std::string label;
  std::vector<std::string> definitions;

  friend bool operator==(const CodeletBuild&, const CodeletBuild&) = default;
};

// One GEMM shape. Ordered by family (bytewise), then rows, inner, output.
struct GemmVariantKey {
  std::string family;  // "gemm_f16", "gemm_f16_f8w" or "gemm_f8"
  std::uint16_t rows = 0;
  std::uint16_t inner = 0;
  std::uint16_t output = 0;

  friend auto operator<=>(const GemmVariantKey&, const GemmVariantKey&) = default;
};

// The GEMM shapes of every kernel command of the schedule's compute phases,
// read from names of the form <base>_rows_<R>_inner_<I>_output_<O>. A name
// without the three markers or whose base is no GEMM family is skipped;
// a family name whose numbers do not parse throws ElfError::link
// "invalid GEMM row operation <name>" (inner, output likewise).
std::set<GemmVariantKey> gemm_variant_keys(const ipu_compiler::Schedule& schedule);

// The build of one GEMM shape from the GEMM source.
CodeletBuild gemm_variant_build(const std::filesystem::path& gemm_source, const GemmVariantKey& key,
                                bool stochastic_rounding);

// Builds one GEMM shape; the toolchain's error passes unchanged.
ipu_elf::KernelArtifact compile_gemm_variant(const ipu_elf::Toolchain& toolchain,
                                             const std::filesystem::path& gemm_source,
                                             const std::filesystem::path& work_folder,
                                             const GemmVariantKey& key, bool stochastic_rounding);

// "Q{small query}_{large query}K{small key}_{large key}", e.g. Q24_48K64_128.
std::string attention_class_suffix(const ipu_runtime::siglip::AttentionKernelVariant& variant);

// The four builds of one attention variant from the sources of
// `device_folder`: codelet, wrapper, query-key product, probability-value product.
std::array<CodeletBuild, 4> attention_variant_builds(
    const std::filesystem::path& device_folder, const ipu_compiler::attention::FlashAttentionPlan& plan,
    const ipu_runtime::siglip::AttentionKernelVariant& variant);

// Runs the four builds in order, stopping at the first failure; the sources
// are those of the program's device folder (device_source_folder()) unless
// another folder is given.
std::array<ipu_elf::KernelArtifact, 4> compile_attention_variant(
    const ipu_elf::Toolchain& toolchain, const std::filesystem::path& work_folder,
    const ipu_compiler::attention::FlashAttentionPlan& plan,
    const ipu_runtime::siglip::AttentionKernelVariant& variant);
std::array<ipu_elf::KernelArtifact, 4> compile_attention_variant(
    const ipu_elf::Toolchain& toolchain, const std::filesystem::path& device_folder,
    const std::filesystem::path& work_folder, const ipu_compiler::attention::FlashAttentionPlan& plan,
    const ipu_runtime::siglip::AttentionKernelVariant& variant);

// The device source folder fixed when the program was built: the runtime
// component's folder joined with "../../device" (joined, not normalised).
std::filesystem::path device_source_folder();

}  // namespace marwen
