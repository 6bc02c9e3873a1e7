// The codelet build through the stand-in SDK: the device sources compile with
// their recipes and the objects link into one tile image.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "codelet_test_support.hpp"
#include "ipu_compiler/attention/flash_attention.hpp"
#include "ipu_elf/link.hpp"
#include "ipu_elf/object_summary.hpp"
#include "ipu_runtime/siglip/attention_kernel_variant.hpp"
#include "marwen/codelet_build.hpp"
#include "run_test_support.hpp"

namespace marwen {
namespace {

// Points IPU_KERNEL_CACHE at a fresh, empty scratch folder, overwriting any inherited value, so
// the first compile_objects call below starts with nothing cached and the last call can only match
// if the first call filled the cache.
TEST(CodeletBuildSdk, FullSizeGemmAndAttentionCompileAndLink) {
  const auto cache = test::scratch_folder("kernel-cache");
  ::setenv("IPU_KERNEL_CACHE", cache.c_str(), 1);

  ipu_compiler::attention::FlashAttentionConfig config;
  config.data_base = 0x88000;
  config.data_limit = 0xe7bb0;
  config.batch = 1;
  config.sequence_length = 729;
  config.hidden_size = 1152;
  config.heads = 16;
  config.tile_count = 1472;
  // The plan and its kernel variant come from the real planner, so the attention kernel names
  // below carry whatever suffix this configuration yields rather than a fixed string.
  const auto plan = ipu_compiler::attention::plan_flash_attention(config);
  const auto variant = ipu_runtime::siglip::attention_kernel_variant(plan);
  // ASSERT rather than EXPECT, because the lines below dereference the variant and would be
  // undefined if the planner found none.
  ASSERT_TRUE(variant.has_value());
  const std::string s = variant->suffix();

  // Each name becomes one compute phase of the schedule, and compile_objects reads only these
  // names. Init and accumulate names of one GEMM shape are both listed so that both entry points
  // must survive the link.
  std::vector<std::string> kernels{"gemm_f16_init_rows_24_inner_64_output_64",
                                   "gemm_f16_accumulate_rows_24_inner_64_output_64",
                                   "gemm_f16_init_rows_25_inner_64_output_128",
                                   "gemm_f16_accumulate_rows_25_inner_64_output_128",
                                   "add_f16",
                                   "add_bias_f16_c16",
                                   "copy_u64",
                                   "layer_norm_affine_f16",
                                   "add_layer_norm_affine_f16",
                                   "gelu_f16_c16_to_a16",
                                   "relayout_f16_c16_to_a16",
                                   "reblock_f16_c16_to_a16",
                                   "reblock_f16_a16_to_a16",
                                   "check_finite_f16",
                                   "attention_pack_query_f16",
                                   "attention_pack_key_f16",
                                   "attention_pack_value_f16",
                                   "attention_unpack_head_f16",
                                   "expand_f8_f143_to_f16",
                                   "gemm_f8_init_rows_24_inner_64_output_64",
                                   "quantize_a16_to_a32_f143",
                                   "quantize_reblock_a16_to_a32_f143"};
  for (const char* q : {"small", "large"}) {
    kernels.push_back(fmt::format("attention_qk_init_{}_rows_{}", q, s));
    kernels.push_back(fmt::format("attention_pv_init_{}_rows_{}", q, s));
    for (const char* k : {"small", "large"})
      kernels.push_back(fmt::format("attention_softmax_{}_query_{}_key_f16_{}", q, k, s));
    for (const char* stage : {"single", "initial", "middle", "final"}) {
      kernels.push_back(fmt::format("attention_merge_{}_query_{}_block_f16_{}", q, stage, s));
    }
  }
  kernels.push_back("attention_f32_to_f16_" + s);
  const auto schedule = test::schedule_with(kernels);

  const auto work = test::scratch_folder("work");
  const auto env = test::env({{"POPLAR_SDK_ENABLED", MARWEN_STAND_IN_SDK}, {"TMPDIR", work.string()}});
  const std::vector plans{plan};
  const std::vector variants{*variant};
  const auto objects = compile_objects(env, schedule, plans, variants);
  // 15 always-built objects, 3 GEMM objects (f16 24/64/64, f16 25/64/128 and f8 24/64/64, since
  // init and accumulate of one shape share an object), 4 for the single attention variant, then 2
  // for expand and 2 for quantize.
  ASSERT_EQ(objects.size(), 15u + 3 + 4 + 2 + 2);
  // The toolchain creates the work folder and writes nothing into it.
  const auto folder = work / fmt::format("marwen-{}", ::getpid());
  EXPECT_TRUE(std::filesystem::is_directory(folder) && std::filesystem::is_empty(folder));

  // Every global symbol is defined once over the whole list.
  std::multiset<std::string> defined;
  // A multiset keeps every copy of a name, so a symbol that is defined in two objects shows up as
  // a count above one.
  for (const auto& object : objects) {
    for (const auto& name : ipu_elf::inspect_object(object).defined) defined.insert(name);
  }
  for (const auto& name : defined) EXPECT_EQ(defined.count(name), 1u) << name;

  // The kernels' veltra_ entry points and the veltra_static_ runtime routines are marked as
  // retained. The check after the link then shows that each of them survives it.
  ipu_elf::LinkOptions options;
  options.regions = {{0x4c010, 0x80000}};
  options.entry = "veltra_static_start";
  options.relocation_base = 0x4c000;
  for (const auto& kernel : kernels) options.retained.push_back("veltra_" + kernel);
  for (const char* routine :
       {"worker_barrier", "repeat_call", "host_run", "template_patch", "exchange_compute_run", "sample_cycle",
        "sample_cycle_next", "complete", "program_address", "worker_sync_context_base", "worker_base",
        "prng_seed_base", "host_staging_address", "sample_worker_base", "sample_next_worker_base",
        "completion_address"}) {
    options.retained.push_back(std::string("veltra_static_") + routine);
  }
  const auto image = ipu_elf::link(objects, options);
  for (const auto& name : options.retained) EXPECT_TRUE(image.symbols.contains(name)) << name;

  // A second call is served from the kernel cache with the same objects.
  EXPECT_EQ(compile_objects(env, schedule, plans, variants), objects);
}

}  // namespace
}  // namespace marwen
