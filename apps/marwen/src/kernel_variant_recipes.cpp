/*
 * Turns the kernels named in a compiled schedule into build recipes and hands them to the
 * toolchain. A GEMM kernel name is parsed from its end into a family and three shape numbers, the
 * results go into a sorted set without duplicates, and each key becomes one source compiled with
 * definitions that fix its shape and symbol names. Each attention kernel variant becomes four
 * builds: a codelet, a wrapper and two matrix products. Their definitions rename every class and
 * symbol with the variant's suffix, so builds of different variants never share a name.
 */
#include "marwen/kernel_variant_recipes.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "ipu_common/numbers.hpp"
#include "ipu_elf/elf_error.hpp"

namespace marwen {
namespace {

using ipu_runtime::siglip::AttentionKernelVariant;

// Maps a kernel-name prefix to the family stored in GemmVariantKey; each family is its prefix
// without the trailing underscore.
struct GemmFamily {
  std::string_view prefix;
  std::string_view family;
};

// Tested in this order; the first prefix that matches decides.
constexpr GemmFamily kGemmFamilies[] = {
    {"gemm_f16_f8w_", "gemm_f16_f8w"},
    {"gemm_f16_", "gemm_f16"},
    {"gemm_f8_", "gemm_f8"},
};

struct AttentionCodelet {
  std::string_view class_name;
  std::string_view kernel;
};

// Pairs each codelet class name with its kernel symbol stem; attention_variant_builds adds one
// class rename to the codelet build and two renames to the wrapper build for every entry.
constexpr AttentionCodelet kAttentionCodelets[] = {
    {"AttentionSoftmaxSmallQuerySmallKeyF16", "attention_softmax_small_query_small_key_f16"},
    {"AttentionSoftmaxSmallQueryLargeKeyF16", "attention_softmax_small_query_large_key_f16"},
    {"AttentionSoftmaxLargeQuerySmallKeyF16", "attention_softmax_large_query_small_key_f16"},
    {"AttentionSoftmaxLargeQueryLargeKeyF16", "attention_softmax_large_query_large_key_f16"},
    {"AttentionMergeSmallQuerySingleBlockF16", "attention_merge_small_query_single_block_f16"},
    {"AttentionMergeSmallQueryInitialBlockF16", "attention_merge_small_query_initial_block_f16"},
    {"AttentionMergeSmallQueryMiddleBlockF16", "attention_merge_small_query_middle_block_f16"},
    {"AttentionMergeSmallQueryFinalBlockF16", "attention_merge_small_query_final_block_f16"},
    {"AttentionMergeLargeQuerySingleBlockF16", "attention_merge_large_query_single_block_f16"},
    {"AttentionMergeLargeQueryInitialBlockF16", "attention_merge_large_query_initial_block_f16"},
    {"AttentionMergeLargeQueryMiddleBlockF16", "attention_merge_large_query_middle_block_f16"},
    {"AttentionMergeLargeQueryFinalBlockF16", "attention_merge_large_query_final_block_f16"},
};

// Splits `text` at the last occurrence of `marker`.
bool split_last(std::string_view text, std::string_view marker, std::string_view& head,
                std::string_view& tail) {
  // rfind searches from the end, so an earlier copy of the marker stays inside head. On a match,
  // head stops before the marker and tail starts right after it; with no match, head and tail are
  // left as they were.
  const auto at = text.rfind(marker);
  if (at == std::string_view::npos) return false;
  head = text.substr(0, at);
  tail = text.substr(at + marker.size());
  return true;
}

// Returns the family of the first entry whose prefix starts base, or nothing when no prefix
// matches.
std::optional<std::string_view> gemm_family(std::string_view base) {
  for (const auto& entry : kGemmFamilies) {
    if (base.starts_with(entry.prefix)) return entry.family;
  }
  return std::nullopt;
}

// Unlike a name without markers, a name that has all three markers but a bad number stops the link
// step and names the kernel.
std::uint16_t parse_shape_number(std::string_view text, std::string_view what, std::string_view kernel) {
  const auto value = ipu_common::parse_u16(text).value;
  if (!value) ipu_elf::fail_link("invalid GEMM {} operation {}", what, kernel);
  return *value;
}

// Names are peeled from the end: output, then inner, then rows. Example:
// a_rows_8_inner_64_output_128 gives output 128, inner 64, rows 8 and base a. Names lacking a
// marker, or whose base matches no family, are skipped silently, and the set drops duplicate keys.
void add_gemm_key(std::string_view kernel, std::set<GemmVariantKey>& keys) {
  std::string_view head, output, inner, base, rows;
  if (!split_last(kernel, "_output_", head, output)) return;
  if (!split_last(head, "_inner_", head, inner)) return;
  if (!split_last(head, "_rows_", base, rows)) return;
  const auto family = gemm_family(base);
  if (!family) return;
  GemmVariantKey key;
  key.family = std::string(*family);
  key.rows = parse_shape_number(rows, "row", kernel);
  key.inner = parse_shape_number(inner, "inner", kernel);
  key.output = parse_shape_number(output, "output", kernel);
  keys.insert(std::move(key));
}

// part goes into all four entry symbols, so the qk and pv builds from one source get distinct
// symbols. Both the small and the large row counts come from the variant's query rows.
std::vector<std::string> matrix_product_definitions(std::string_view part, std::uint16_t inner,
                                                    std::uint16_t output,
                                                    const AttentionKernelVariant& variant) {
  const std::string suffix = variant.suffix();
  return {
      fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", inner),
      fmt::format("-DGEMM_OUTPUT_COLUMNS={}", output),
      fmt::format("-DGEMM_SMALL_ROWS={}", variant.small_query_rows),
      fmt::format("-DGEMM_LARGE_ROWS={}", variant.large_query_rows),
      fmt::format("-DGEMM_INIT_SMALL_SYMBOL=veltra_attention_{}_init_small_rows_{}", part, suffix),
      fmt::format("-DGEMM_INIT_LARGE_SYMBOL=veltra_attention_{}_init_large_rows_{}", part, suffix),
      fmt::format("-DGEMM_ACCUMULATE_SMALL_SYMBOL=veltra_attention_{}_accumulate_small_rows_{}", part,
                  suffix),
      fmt::format("-DGEMM_ACCUMULATE_LARGE_SYMBOL=veltra_attention_{}_accumulate_large_rows_{}", part,
                  suffix),
  };
}

}  // namespace

// Only compute phases contribute; the kernel name of each of their commands is offered to
// add_gemm_key.
std::set<GemmVariantKey> gemm_variant_keys(const ipu_compiler::Schedule& schedule) {
  std::set<GemmVariantKey> keys;
  for (const auto& phase : schedule.phases) {
    const auto* compute = phase.if_compute();
    if (compute == nullptr) continue;
    for (const auto& command : compute->commands) add_gemm_key(command->key->kernel, keys);
  }
  return keys;
}

CodeletBuild gemm_variant_build(const std::filesystem::path& gemm_source, const GemmVariantKey& key,
                                bool stochastic_rounding) {
  // The structured binding follows GemmVariantKey's member order of family, rows, inner and
  // output. Example: family gemm_f8 with rows 8, inner 64 and output 128 gets the label
  // gemm_f8-rows-8-inner-64-output-128.
  const auto& [family, rows, inner, output] = key;
  CodeletBuild build{
      gemm_source,
      fmt::format("{}-rows-{}-inner-{}-output-{}", family, rows, inner, output),
      {
          fmt::format("-DGEMM_INNER_BLOCK_DIMENSION={}", inner),
          fmt::format("-DGEMM_OUTPUT_COLUMNS={}", output),
          fmt::format("-DGEMM_SMALL_ROWS={}", rows),
          "-DGEMM_SINGLE_ROWS=1",
          fmt::format("-DGEMM_INIT_SMALL_SYMBOL=veltra_{}_init_rows_{}_inner_{}_output_{}", family, rows,
                      inner, output),
          fmt::format("-DGEMM_ACCUMULATE_SMALL_SYMBOL=veltra_{}_accumulate_rows_{}_inner_{}_output_{}",
                      family, rows, inner, output),
      }};
  // Family flags come after the shared ones. The stochastic-rounding definition is emitted only
  // for gemm_f8, and only when rounding is off.
  if (family == "gemm_f16_f8w") build.definitions.emplace_back("-DGEMM_INTERLEAVED_WEIGHTS=1");
  if (family == "gemm_f8") {
    build.definitions.emplace_back("-DGEMM_NATIVE_FP8=1");
    if (!stochastic_rounding) build.definitions.emplace_back("-DGEMM_STOCHASTIC_ROUNDING=0");
  }
  return build;
}

ipu_elf::KernelArtifact compile_gemm_variant(const ipu_elf::Toolchain& toolchain,
                                             const std::filesystem::path& gemm_source,
                                             const std::filesystem::path& work_folder,
                                             const GemmVariantKey& key, bool stochastic_rounding) {
  const auto build = gemm_variant_build(gemm_source, key, stochastic_rounding);
  return toolchain.compile(build.source, work_folder, build.label, build.definitions);
}

// Example: query rows 8 and 16 with key rows 32 and 64 give Q8_16K32_64.
std::string attention_class_suffix(const AttentionKernelVariant& variant) {
  return fmt::format("Q{}_{}K{}_{}", variant.small_query_rows, variant.large_query_rows,
                     variant.small_key_rows, variant.large_key_rows);
}

std::array<CodeletBuild, 4> attention_variant_builds(const std::filesystem::path& device_folder,
                                                     const ipu_compiler::attention::FlashAttentionPlan& plan,
                                                     const AttentionKernelVariant& variant) {
  const std::string s = variant.suffix();
  const std::string q = attention_class_suffix(variant);
  const auto h = plan.head_dimension;
  const auto p = plan.padded_head_dimension;
  const auto k = plan.key_block_columns;

  std::vector<std::string> codelet{
      fmt::format("-DATTENTION_HEAD_DIMENSION={}", h),
      fmt::format("-DATTENTION_PADDED_HEAD_DIMENSION={}", p),
      fmt::format("-DATTENTION_KEY_BLOCK_COLUMNS={}", k),
      fmt::format("-DATTENTION_SMALL_QUERY_ROWS={}", variant.small_query_rows),
      fmt::format("-DATTENTION_LARGE_QUERY_ROWS={}", variant.large_query_rows),
      fmt::format("-DATTENTION_SMALL_KEY_ROWS={}", variant.small_key_rows),
      fmt::format("-DATTENTION_LARGE_KEY_ROWS={}", variant.large_key_rows),
  };
  std::vector<std::string> wrapper;
  for (const auto& entry : kAttentionCodelets) {
    // The codelet build renames each class by appending the Q/K suffix. The wrapper renames the
    // matching run entry point the same way and each kernel symbol with the variant suffix, so the
    // two objects agree on names.
    codelet.push_back(fmt::format("-D{}={}{}", entry.class_name, entry.class_name, q));
    wrapper.push_back(
        fmt::format("-D__runCodelet_{}=__runCodelet_{}{}", entry.class_name, entry.class_name, q));
    wrapper.push_back(fmt::format("-Dveltra_{0}=veltra_{0}_{1}", entry.kernel, s));
  }
  // This conversion symbol has no entry in kAttentionCodelets, so it gets its own wrapper rename.
  wrapper.push_back(fmt::format("-Dveltra_attention_f32_to_f16=veltra_attention_f32_to_f16_{}", s));

  const auto gemm_source = device_folder / "gemm_f16_64_amp.S";
  // The order is fixed: codelet, wrapper, QK product, PV product. QK runs over the padded head
  // dimension into key-block columns, and PV swaps those two.
  return {
      CodeletBuild{device_folder / "flash_attention_f16.cpp", fmt::format("flash-attention-codelet-{}", s),
                   std::move(codelet)},
      CodeletBuild{device_folder / "flash_attention_f16.S", fmt::format("flash-attention-wrapper-{}", s),
                   std::move(wrapper)},
      CodeletBuild{gemm_source, fmt::format("attention-qk-{}", s),
                   matrix_product_definitions("qk", p, k, variant)},
      CodeletBuild{gemm_source, fmt::format("attention-pv-{}", s),
                   matrix_product_definitions("pv", k, p, variant)},
  };
}

std::array<ipu_elf::KernelArtifact, 4> compile_attention_variant(
    const ipu_elf::Toolchain& toolchain, const std::filesystem::path& device_folder,
    const std::filesystem::path& work_folder, const ipu_compiler::attention::FlashAttentionPlan& plan,
    const AttentionKernelVariant& variant) {
  const auto builds = attention_variant_builds(device_folder, plan, variant);
  std::array<ipu_elf::KernelArtifact, 4> artifacts;
  // Artifacts keep the same order as the builds.
  for (std::size_t i = 0; i < builds.size(); ++i) {
    artifacts[i] = toolchain.compile(builds[i].source, work_folder, builds[i].label, builds[i].definitions);
  }
  return artifacts;
}

std::array<ipu_elf::KernelArtifact, 4> compile_attention_variant(
    const ipu_elf::Toolchain& toolchain, const std::filesystem::path& work_folder,
    const ipu_compiler::attention::FlashAttentionPlan& plan, const AttentionKernelVariant& variant) {
  // Uses the source folder fixed when this code is built.
  return compile_attention_variant(toolchain, device_source_folder(), work_folder, plan, variant);
}

std::filesystem::path device_source_folder() {
  // The path is joined, not normalized, so it keeps its .. components relative to
  // MARWEN_RUNTIME_SOURCE_DIR.
  return std::filesystem::path(MARWEN_RUNTIME_SOURCE_DIR) / "../../device";
}

}  // namespace marwen
