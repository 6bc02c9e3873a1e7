// The verification stage over hand-made host outputs of the tiny test model.
#include "marwen/verification.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "ipu_common/half.hpp"
#include "ipu_common/log.hpp"
#include "ipu_models_testing/tiny_model.hpp"
#include "marwen/comparison.hpp"
#include "run_test_support.hpp"
#include "test_support/temp_folder.hpp"

namespace marwen {
namespace {

using ipu_runtime::siglip::SiglipLinearPrecision;
namespace mt = ipu_models::testing;

// The tiny model's shape: 56 / 14 = 4 patches a side gives 16 positions, and so 16 rows at batch
// 1, with hidden 128 and intermediate 256.
constexpr std::uint64_t kRows = 16;
constexpr std::uint64_t kHidden = 128;
constexpr std::uint64_t kIntermediate = 256;

// A single shard on tile 0 covering all rows and the full hidden width.
RowShards whole_shards(std::uint64_t rows) {
  return {ipu_compiler::rowwise::RowShardPlacement{
      .tile = 0, .row_start = 0, .rows = static_cast<std::uint16_t>(rows), .columns = kHidden}};
}

// Each half value is stored low byte first.
std::vector<std::uint8_t> f16_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> bytes;
  for (float v : values) {
    const auto bits = ipu_common::f32_to_f16_bits(v);
    bytes.push_back(static_cast<std::uint8_t>(bits));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return bytes;
}

void append(std::vector<std::uint8_t>& to, std::span<const std::uint8_t> bytes) {
  to.insert(to.end(), bytes.begin(), bytes.end());
}

// Writes the tiny model's reference activations to a scratch folder and sets up a one-layer plan
// whose final output is the encoder prefix in one shard. Each test then adjusts the plan and lays
// out output bytes in the order verify_results reads them.
class VerificationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = scratch.path();
    mt::write_reference_activations(folder / "reference.safetensors", mt::tiny_config());
    plan.sizes = {.image_size = 56,
                  .patch_size = 14,
                  .batch = 1,
                  .sequence = 16,
                  .rows = kRows,
                  .hidden = kHidden,
                  .heads = 2,
                  .intermediate = kIntermediate,
                  .padded_intermediate = kIntermediate,
                  .inner = 640,
                  .row_block = 16,
                  .layer_count = 1};
    plan.final_output = {FinalOutputKind::EncoderPrefix, kRows, whole_shards(kRows)};
    // One precision entry per compiled layer, left at its default.
    plan.precisions.resize(1);
  }

  // Opens the archive afresh on each call, so a test that rewrites reference.safetensors sees its
  // new contents.
  ipu_models::TensorArchive reference() const {
    return ipu_models::TensorArchive::open(folder / "reference.safetensors");
  }

  // The A16 bytes of a row-sharded reference stage, one element moved by `delta`.
  std::vector<std::uint8_t> stage(std::string_view name, const RowShards& shards, float delta = 0.0F) const {
    // The reference values in device shard order, before the element at index 5 is shifted.
    auto expected = serialize_a16_row_shards(reference().tensor_f32(name), kRows, kHidden, shards);
    expected[5] += delta;
    // The shift is applied before rounding to half precision, so a delta of 0.3 shows up as an
    // error just under 0.3.
    return f16_bytes(expected);
  }

  // Runs the verification; the stop message, or "" when it returned.
  std::string verify(const std::vector<std::uint8_t>& output, std::uint32_t invocations = 1,
                     test::Variables variables = {}) {
    // Any ipu_common::Error is caught here, not just RunError, and its display text is returned.
    // Printed lines are collected in lines.
    const auto environment = test::env(std::move(variables));
    const auto archive = reference();
    try {
      verify_results(environment, archive, plan, output, invocations,
                     [this](std::string_view line) { lines.emplace_back(line); });
    } catch (const ipu_common::Error& error) {
      return error.display();
    }
    return "";
  }

  // Declared before folder, so the scratch folder exists before SetUp reads its path.
  test_support::TempFolder scratch{"marwen-verification"};
  std::filesystem::path folder;
  VerificationPlan plan;
  std::vector<std::string> lines;
};

// An exact copy passes with one printed line and one invocation-error log entry. The success log
// gives patch_grid 4 and has no norm2 field without detailed diagnostics.
TEST_F(VerificationTest, PrefixWithinTheErrorLimitPrintsOneLineAndPasses) {
  ipu_common::log::ScopedCapture capture;
  EXPECT_EQ(verify(stage("encoder_layer_00", plan.final_output.shards)), "");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("siglip_verification max_error=0.000")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("cosine_similarity=1.0000000000") ||
              lines[0].find("cosine_similarity=0.99999") != std::string::npos)
      << lines[0];
  EXPECT_EQ(capture.find("SigLIP invocation error").size(), 1u);
  const auto success = capture.find("SigLIP encoder prefix passed against Hugging Face");
  ASSERT_EQ(success.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*success[0].field("patch_grid")), 4u);
  EXPECT_EQ(success[0].field("norm2_error"), nullptr);
}

// An error just under 0.3 exceeds the default limit of 0.2. The verification line is still printed
// before the stop.
TEST_F(VerificationTest, PrefixOverTheErrorLimitStopsAfterTheLine) {
  const auto stop = verify(stage("encoder_layer_00", plan.final_output.shards, 0.3F));
  EXPECT_TRUE(stop.starts_with("encoder layer max error 0.29")) << stop;
  EXPECT_TRUE(stop.ends_with(" exceeds 0.2")) << stop;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("siglip_verification max_error=0.29"));
}

// Once any linear is F143Native, the max-error limit no longer decides. The same output passes
// under the default minimum cosine of 0.995 and stops under 0.9999999.
TEST_F(VerificationTest, QuantizedEncoderIsJudgedByTheCosine) {
  plan.precisions[0].mlp_up.kind = SiglipLinearPrecision::Kind::F143Native;
  const auto output = stage("encoder_layer_00", plan.final_output.shards, 0.3F);
  EXPECT_EQ(verify(output), "");
  const auto stop = verify(output, 1, {{"IPU_SIGLIP_MIN_COSINE", "0.9999999"}});
  EXPECT_TRUE(stop.starts_with("output cosine 0.99")) << stop;
  EXPECT_TRUE(stop.ends_with(" is below 0.9999999")) << stop;
}

// With detailed diagnostics, every stage precedes the final output in this order: input, norm1,
// query, key, value, merged heads, residual, norm2, MLP GELU. That makes ten invocation-error
// entries in all, and the perturbed norm2 stops after the line and summary are logged.
TEST_F(VerificationTest, Norm2OverTheLimitStopsAfterTheVerificationLine) {
  plan.detailed_diagnostics = true;
  ipu_runtime::siglip::SiglipEncoderDiagnostics d;
  // All seven encoder diagnostics share the one whole-row shard.
  d.encoder_input = d.layer_norm1 = d.query = d.key = d.value = d.attention_hidden = d.attention_residual =
      whole_shards(kRows);
  plan.last_layer_diagnostics = d;
  plan.last_layer_norm2 = whole_shards(kRows);
  plan.last_layer_mlp_gelu = {ipu_compiler::BlockPlacement{
      .rows = static_cast<std::uint16_t>(kRows), .columns = static_cast<std::uint16_t>(kIntermediate)}};
  const auto archive = reference();
  std::vector<std::uint8_t> output;
  for (const char* name : {"patch_and_position", "encoder_layer_00_norm1", "encoder_layer_00_query",
                           "encoder_layer_00_key", "encoder_layer_00_value"})
    append(output, stage(name, whole_shards(kRows)));
  // The heads reference is merged into hidden-width rows, then serialized like the other
  // row-sharded stages.
  const auto heads =
      merge_attention_heads(archive.tensor_f32("encoder_layer_00_attention_heads"), 1, 2, 16, kHidden);
  append(output, f16_bytes(serialize_a16_row_shards(heads, kRows, kHidden, whole_shards(kRows))));
  append(output, stage("encoder_layer_00_attention_residual", whole_shards(kRows)));
  append(output, stage("encoder_layer_00_norm2", whole_shards(kRows), 0.3F));
  // The GELU stage uses the block layout of width kIntermediate through the single whole-block
  // placement.
  append(output, f16_bytes(serialize_c16_blocks(archive.tensor_f32("encoder_layer_00_mlp_gelu"), kRows,
                                                kIntermediate, kIntermediate, plan.last_layer_mlp_gelu)));
  append(output, stage("encoder_layer_00", plan.final_output.shards));

  ipu_common::log::ScopedCapture capture;
  const auto stop = verify(output);
  EXPECT_TRUE(stop.starts_with("norm2 max error 0.29")) << stop;
  EXPECT_TRUE(stop.ends_with(" exceeds 0.2")) << stop;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("siglip_verification "));
  EXPECT_EQ(capture.find("SigLIP invocation error").size(), 10u);
  const auto summary = capture.find("SigLIP verification results");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].field("mlp_gelu_error"), nullptr);
}

TEST_F(VerificationTest, ReadbackMustMatchEveryInvocation) {
  plan.readback_prefixes = {"encoder.layers.0", "post"};
  plan.readback_bytes = {1, 2, 3};
  // Each invocation's output is the final stage followed by the readback bytes, and every copy
  // must equal plan.readback_bytes.
  auto one = stage("encoder_layer_00", plan.final_output.shards);
  append(one, plan.readback_bytes);
  auto output = one;
  append(output, one);
  EXPECT_EQ(verify(output, 2), "");
  ASSERT_EQ(lines.size(), 2u);
  // The weight line lists the prefixes joined by commas and the readback length.
  EXPECT_EQ(lines[0], "siglip_weight_verification prefixes=encoder.layers.0,post bytes=3 status=match");

  lines.clear();
  // Changing the last byte breaks only the second copy. The stop numbers it from zero as
  // invocation 1, before any line is printed.
  output.back() = 9;
  EXPECT_EQ(verify(output, 2), "resident-weight readback differs for invocation 1");
  EXPECT_TRUE(lines.empty());
}

// With three invocations whose later outputs differ, the logical file must hold only the first, in
// logical order, taking 16 × 128 × 2 bytes.
TEST_F(VerificationTest, LogicalOutputHoldsOnlyTheFirstInvocation) {
  const auto first = stage("encoder_layer_00", plan.final_output.shards);
  const auto other = stage("encoder_layer_00", plan.final_output.shards, 0.01F);
  std::vector<std::uint8_t> output = first;
  append(output, other);
  append(output, other);
  const auto path = folder / "logical.bin";
  EXPECT_EQ(verify(output, 3, {{"IPU_SIGLIP_LOGICAL_OUTPUT", path.string()}}), "");
  ASSERT_EQ(std::filesystem::file_size(path), kRows * kHidden * 2);
  const auto expected = deserialize_a16_row_shards(first, kRows, kHidden, plan.final_output.shards);
  std::vector<std::uint8_t> written(expected.size());
  std::FILE* file = std::fopen(path.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(std::fread(written.data(), 1, written.size(), file), written.size());
  std::fclose(file);
  EXPECT_EQ(written, expected);
}

// The output starts with the finite-check words, then the MAP diagnostic regions, then the final
// stage. Every line from the first two parts is printed before the verification line.
TEST_F(VerificationTest, FiniteChecksAndPoolingHeadDiagnosticsComeBeforeTheVerificationLine) {
  plan.finite_checks = {FiniteCheckStage{"encoder_layer_00", std::vector<FiniteCheckPlacement>(4)}};
  plan.map_diagnostics = true;
  std::vector<ipu_compiler::attention::FlashAttentionPlan> attention(2);
  attention[1].head_dimension = 64;
  attention[1].key_block_rows = 16;
  attention[1].tasks.resize(1);
  attention[1].tasks[0].query_rows = 1;
  attention[1].key_value_blocks.resize(1);
  attention[1].key_value_blocks[0].bytes = 2048;
  plan.attention_plans = attention;
  // 24 words of 4 bytes. Setting word 2 × 6 + 5 = 17 to 8 is reported as shard 2, worker 5,
  // element 7.
  std::vector<std::uint8_t> output(24 * 4, 0);
  output[4 * (2 * 6 + 5)] = 8;
  std::uint64_t map_bytes = 0;
  // The MAP regions are sized from the second attention plan, and their zeroed bytes read as
  // finite.
  for (const auto& region : map_diagnostic_regions(attention[1], 1, kHidden, kIntermediate))
    map_bytes += region.bytes;
  output.resize(output.size() + map_bytes, 0);
  append(output, stage("encoder_layer_00", plan.final_output.shards));

  ipu_common::log::ScopedCapture capture;
  EXPECT_EQ(verify(output), "");
  // One finite-check line, eleven MAP diagnostic lines and the verification line make 13.
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0],
            "siglip_finite_check stage=encoder_layer_00 status=nonfinite invocation=0 affected_workers=1 "
            "first_shard=2 first_worker=5 first_element=7");
  EXPECT_EQ(lines[1], "siglip_map_diagnostic stage=map_attention_query status=finite");
  EXPECT_EQ(lines[11], "siglip_map_diagnostic stage=map_mlp_gelu status=finite");
  EXPECT_TRUE(lines[12].starts_with("siglip_verification "));
  EXPECT_EQ(capture.find("SigLIP MAP diagnostic is finite").size(), 11u);

  // With only one attention plan there is no MAP attention, and MAP diagnostics then stop.
  plan.attention_plans = std::span(attention).first(1);
  lines.clear();
  EXPECT_EQ(verify(output), "MAP diagnostics require MAP attention");
}

TEST_F(VerificationTest, RegionPastTheOutputStops) {
  plan.post_layernorm = whole_shards(kRows);
  auto output = stage("encoder_layer_00", plan.final_output.shards);
  // 1000 bytes is less than even the 4096-byte final stage, so the post-layernorm region runs past
  // invocation 0's output.
  output.resize(1000);
  const auto stop = verify(output);
  EXPECT_NE(stop.find("extends past invocation 0's output"), std::string::npos) << stop;
}

// The pooled reference gets a NaN at element 3, and the stop reports that element before any
// comparison with the device output.
TEST_F(VerificationTest, NanInThePooledReferenceStopsTheRun) {
  auto config = mt::tiny_config();
  auto tensors = mt::reference_activation_tensors(config);
  std::vector<float> pooled(kHidden, 0.25F);
  pooled[3] = std::numeric_limits<float>::quiet_NaN();
  for (auto& tensor : tensors) {
    if (tensor.name == "pooler_output") tensor = mt::f32_tensor("pooler_output", {1, kHidden}, pooled);
  }
  mt::write_safetensors(folder / "reference.safetensors", tensors);
  // A pooled final output of 12 rows in one shard, with every device value 0.25.
  plan.final_output = {FinalOutputKind::Pooled, 12, whole_shards(12)};
  std::vector<float> device(12 * kHidden, 0.25F);
  const auto stop = verify(f16_bytes(device));
  EXPECT_EQ(stop, "non-finite reference value at element 3: nan");
}

TEST(FinalOutput, KindAndReferenceName) {
  // The first argument chooses a post-encoder output; the second then chooses post-layernorm over
  // pooled.
  EXPECT_EQ(final_output_kind(false, true), FinalOutputKind::EncoderPrefix);
  EXPECT_EQ(final_output_kind(true, true), FinalOutputKind::PostLayerNorm);
  EXPECT_EQ(final_output_kind(true, false), FinalOutputKind::Pooled);
  // The layer count 3 names the last layer by its zero-based, two-digit index, encoder_layer_02.
  EXPECT_EQ(final_output_reference(FinalOutputKind::EncoderPrefix, 3), "encoder_layer_02");
  EXPECT_EQ(final_output_reference(FinalOutputKind::Pooled, 27), "pooler_output");
  EXPECT_EQ(final_output_reference(FinalOutputKind::PostLayerNorm, 27), "post_layernorm");
}

}  // namespace
}  // namespace marwen
