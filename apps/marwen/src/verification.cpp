// The verification stage: the stage offset walks each invocation's output
// region by region, in the order the output bindings were made.
#include "marwen/verification.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "ipu_common/log.hpp"
#include "marwen/comparison.hpp"
#include "marwen/output_files.hpp"
#include "marwen/run_error.hpp"
#include "marwen/run_settings.hpp"
#include "marwen/variables.hpp"

namespace marwen {
namespace {

// Log target of every event in this file, including those sent through emit_info.
constexpr std::string_view kTarget = "marwen";

// Concatenates the whole of values times times: {a, b} with times 3 gives a, b, a, b, a, b, and
// times 0 gives an empty vector. It is used to repeat a reference tensor once per batch image.
std::vector<float> repeated(std::vector<float> values, std::uint64_t times) {
  std::vector<float> out;
  out.reserve(values.size() * times);
  for (std::uint64_t i = 0; i < times; ++i) out.insert(out.end(), values.begin(), values.end());
  return out;
}

// Holds references to the environment, the archive, the plan and the sink, so all of them must
// outlive the verifier. outputs_ holds one byte view per invocation. offset_ is shared by every
// check and only moves forward.
class Verifier {
 public:
  Verifier(const Environment& env, const ipu_models::TensorArchive& reference, const VerificationPlan& plan,
           std::span<const std::uint8_t> output, std::uint32_t invocations, const LineSink& lines)
      : env_(env),
        reference_(reference),
        plan_(plan),
        lines_(lines),
        outputs_(split_invocation_outputs(output, invocations)) {}

  // Each step either returns at once or advances offset_ past its own region. Skipping or
  // reordering a step would make every later step read the wrong bytes.
  void run() {
    detailed_stages();
    finite_checks();
    post_layernorm();
    map_diagnostics();
    final_output();
  }

 private:
  const VerificationSizes& sizes() const { return plan_.sizes; }
  // One stage of rows by hidden FP16 values: rows 4 and hidden 8 give 4 x 8 x 2 = 64 bytes.
  std::uint64_t stage_bytes() const { return sizes().rows * sizes().hidden * 2; }

  // Invocation k's bytes [offset, offset + size); past the end stops the run.
  ByteView region(std::size_t k, std::uint64_t offset, std::uint64_t size, std::string_view stage) const {
    const auto bytes = outputs_[k];
    // Testing offset first keeps bytes.size() - offset from wrapping. Comparing size with the
    // remaining bytes avoids computing offset + size, which could overflow. With 100 bytes, offset
    // 90 and size 20, the 20 exceeds the 10 remaining bytes and the check fails.
    if (offset > bytes.size() || size > bytes.size() - offset)
      fail_check("{} region {}..{} extends past invocation {}'s output of {} bytes", stage, offset,
                 offset + size, k, bytes.size());
    return bytes.subspan(offset, size);
  }

  // Per invocation verify_linear_f16 with its log event; the folded maximum.
  float compare_region(std::string_view stage, std::span<const float> expected) {
    // Every invocation is read at the same offset_, which stays unchanged here because callers
    // advance it. The region is two bytes per expected value, and the result is the errors folded
    // by fold_max_error.
    float worst = 0.0F;
    for (std::size_t k = 0; k < outputs_.size(); ++k) {
      const float error = verify_linear_f16(region(k, offset_, expected.size() * 2, stage), expected);
      ipu_common::log::info(kTarget, "SigLIP invocation error",
                            {{"invocation", k}, {"error", error}, {"stage", stage}});
      worst = fold_max_error(worst, error);
    }
    return worst;
  }

  float check_row_shard_stage(std::string_view name, std::span<const float> values, const RowShards& shards) {
    const auto expected = serialize_a16_row_shards(values, sizes().rows, sizes().hidden, shards);
    // Bounds are checked for every invocation before any comparison, so a short output stops the
    // run before any error is logged.
    for (std::size_t k = 0; k < outputs_.size(); ++k) region(k, offset_, stage_bytes(), name);
    const float error = compare_region(name, expected);
    // Advances by a whole stage, not by expected.size() * 2, so the serialized expected values
    // must fill exactly one rows by hidden stage.
    offset_ += stage_bytes();
    boundary_errors_.emplace_back(std::string(name), error);
    return error;
  }

  // Eight row-sharded stages of layer 00 come first, in bound order, then mlp_gelu. mlp_gelu is
  // laid out with the padded intermediate width, so offset_ moves by rows x padded_intermediate x
  // 2: for example, 4 x 16 x 2 = 128 bytes.
  void detailed_stages() {
    if (!plan_.detailed_diagnostics) return;
    if (!plan_.last_layer_diagnostics)
      fail_check("detailed diagnostics require the last encoder layer's diagnostics");
    const auto& d = *plan_.last_layer_diagnostics;
    const std::pair<const char*, const char*> plain[] = {{"encoder_input", "patch_and_position"},
                                                         {"norm1", "encoder_layer_00_norm1"},
                                                         {"query", "encoder_layer_00_query"},
                                                         {"key", "encoder_layer_00_key"},
                                                         {"value", "encoder_layer_00_value"}};
    const RowShards* plain_shards[] = {&d.encoder_input, &d.layer_norm1, &d.query, &d.key, &d.value};
    // 5 is the length of both plain and plain_shards, which are indexed together.
    for (std::size_t i = 0; i < 5; ++i)
      check_row_shard_stage(plain[i].first, reference_.tensor_f32(plain[i].second), *plain_shards[i]);
    // The reference holds attention per head, so the heads are merged into a hidden-width layout
    // before serializing them like the other stages.
    const auto heads = merge_attention_heads(reference_.tensor_f32("encoder_layer_00_attention_heads"),
                                             sizes().batch, sizes().heads, sizes().sequence, sizes().hidden);
    check_row_shard_stage("attention_hidden", heads, d.attention_hidden);
    check_row_shard_stage("attention_residual", reference_.tensor_f32("encoder_layer_00_attention_residual"),
                          d.attention_residual);
    norm2_error_ = check_row_shard_stage("norm2", reference_.tensor_f32("encoder_layer_00_norm2"),
                                         plan_.last_layer_norm2);
    const auto gelu =
        serialize_c16_blocks(reference_.tensor_f32("encoder_layer_00_mlp_gelu"), sizes().rows,
                             sizes().intermediate, sizes().padded_intermediate, plan_.last_layer_mlp_gelu);
    mlp_gelu_error_ = compare_region("mlp_gelu", gelu);
    offset_ += sizes().rows * sizes().padded_intermediate * 2;
  }

  void finite_checks() {
    for (const auto& stage : plan_.finite_checks) {
      // Each stage holds kFiniteCheckResultBytes per placement, in every invocation.
      const std::uint64_t size = std::uint64_t{kFiniteCheckResultBytes} * stage.placements.size();
      for (std::size_t k = 0; k < outputs_.size(); ++k) {
        const auto failures = decode_finite_check_words(region(k, offset_, size, stage.name));
        // Failures are only reported as lines; nothing here stops the run.
        lines_(finite_check_line(stage.name, static_cast<std::uint32_t>(k), failures));
      }
      offset_ += size;
    }
  }

  void post_layernorm() {
    if (!plan_.post_layernorm) return;
    // The post_layernorm reference is repeated once per batch image before it is laid out in the
    // bound shards.
    const auto expected =
        serialize_a16_row_shards(repeated(reference_.tensor_f32("post_layernorm"), sizes().batch),
                                 sizes().rows, sizes().hidden, *plan_.post_layernorm);
    const float error = compare_region("post_layernorm", expected);
    boundary_errors_.emplace_back("post_layernorm", error);
    offset_ += expected.size() * 2;
  }

  // Reads the attention plan at index 1, which is why at least two plans are required. A nonfinite
  // element is reported as a line and marks the stage nonfinite, but the run continues.
  void map_diagnostics() {
    if (!plan_.map_diagnostics) return;
    if (plan_.attention_plans.size() < 2) fail_check("MAP diagnostics require MAP attention");
    for (const auto& stage : map_diagnostic_regions(plan_.attention_plans[1], sizes().batch, sizes().hidden,
                                                    sizes().padded_intermediate)) {
      // The region must hold whole elements so the element-wise scan covers it exactly.
      if (stage.bytes % stage.element_bytes != 0)
        fail_check("assertion failed: region {} of {} bytes is not a whole number of {}-byte elements",
                   stage.name, stage.bytes, stage.element_bytes);
      bool finite = true;
      for (std::size_t k = 0; k < outputs_.size(); ++k) {
        const auto found =
            first_nonfinite_element(region(k, offset_, stage.bytes, stage.name), stage.element_bytes);
        if (found) {
          finite = false;
          lines_(map_nonfinite_line(stage.name, *found, stage.element_bytes));
        } else {
          ipu_common::log::info(kTarget, "SigLIP MAP diagnostic is finite",
                                {{"invocation", k}, {"stage", stage.name}});
        }
      }
      lines_(fmt::format("siglip_map_diagnostic stage={} status={}", stage.name,
                         finite ? "finite" : "nonfinite"));
      offset_ += stage.bytes;
    }
  }

  std::vector<float> expected_final_output() const {
    const auto& out = plan_.final_output;
    // The pooled reference is repeated 12 x batch times and the other kinds batch times: with
    // batch 2, that is 24 copies and 2 copies.
    const auto times = out.kind == FinalOutputKind::Pooled ? 12 * sizes().batch : sizes().batch;
    auto values =
        repeated(reference_.tensor_f32(final_output_reference(out.kind, sizes().layer_count)), times);
    return serialize_a16_row_shards(values, out.rows, sizes().hidden, out.shards);
  }

  // Writes only invocation 0's final output, converted back to logical row order, and only when
  // the variable names a path. offset_ does not move.
  void write_logical_output(std::span<const float> expected) const {
    const auto path = env_.path(vars::kLogicalOutput);
    if (!path) return;
    const auto bytes = region(0, offset_, expected.size() * 2, "output");
    write_file_whole(*path, deserialize_a16_row_shards(bytes, plan_.final_output.rows, sizes().hidden,
                                                       plan_.final_output.shards),
                     vars::kLogicalOutput);
  }

  void check_readback(std::size_t expected_values) {
    if (plan_.readback_prefixes.empty()) return;
    // The readback bytes sit right after the final output, two bytes per expected value past
    // offset_. Each invocation's remaining bytes must equal readback_bytes exactly, so a tail that
    // is too short or too long fails as well as one with different bytes.
    const std::uint64_t start = offset_ + 2 * expected_values;
    for (std::size_t k = 0; k < outputs_.size(); ++k) {
      const auto bytes = outputs_[k];
      const auto rest = start <= bytes.size() ? bytes.subspan(start) : ByteView{};
      if (start > bytes.size() || !std::ranges::equal(rest, plan_.readback_bytes))
        fail_check("resident-weight readback differs for invocation {}", k);
    }
    lines_(fmt::format("siglip_weight_verification prefixes={} bytes={} status=match",
                       fmt::join(plan_.readback_prefixes, ","), plan_.readback_bytes.size()));
  }

  void final_output();
  void check_limits(float layer_error, double cosine) const;
  void log_summary(float layer_error, double cosine, bool quantized, float limit) const;
  void log_success(float layer_error, double cosine) const;

  const Environment& env_;
  const ipu_models::TensorArchive& reference_;
  const VerificationPlan& plan_;
  const LineSink& lines_;
  std::vector<ByteView> outputs_;
  std::uint64_t offset_ = 0;
  std::vector<std::pair<std::string, float>> boundary_errors_;
  std::optional<float> norm2_error_;
  std::optional<float> mlp_gelu_error_;
  bool quantized_ = false;
  float limit_ = 0.2F;
};

void Verifier::final_output() {
  const auto expected = expected_final_output();
  write_logical_output(expected);
  check_readback(expected.size());
  float layer_error = 0.0F;
  // Infinity is the starting value for folding a minimum. With no invocations, it stays infinite.
  double cosine = std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < outputs_.size(); ++k) {
    // The size is whatever follows offset_. std::min turns it into 0 when offset_ is past the end,
    // and region then stops the run.
    const auto rest = region(
        k, offset_, outputs_[k].size() - std::min<std::uint64_t>(offset_, outputs_[k].size()), "output");
    const float error = verify_linear_f16(rest, expected);
    ipu_common::log::info(kTarget, "SigLIP invocation error",
                          {{"invocation", k}, {"error", error}, {"stage", "output"}});
    layer_error = fold_max_error(layer_error, error);
  }
  for (std::size_t k = 0; k < outputs_.size(); ++k) {
    cosine = fold_min_cosine(cosine, cosine_similarity_f16(outputs_[k].subspan(offset_), expected));
  }
  // The encoder counts as quantized when any projection of any layer has a kind other than F16.
  // That switches check_limits to the cosine test.
  quantized_ = false;
  for (const auto& layer : plan_.precisions) {
    for (const auto* projection : {&layer.qkv, &layer.attention_output, &layer.mlp_up, &layer.mlp_down})
      quantized_ = quantized_ || projection->kind != ipu_runtime::siglip::SiglipLinearPrecision::Kind::F16;
  }
  limit_ = read_f16_max_error(env_);
  // The summary is logged before the limits are checked, so the figures appear even when a limit
  // fails.
  log_summary(layer_error, cosine, quantized_, limit_);
  lines_(fmt::format("siglip_verification max_error={:.8f} cosine_similarity={:.10f}", layer_error, cosine));
  check_limits(layer_error, cosine);
  log_success(layer_error, cosine);
}

void Verifier::check_limits(float layer_error, double cosine) const {
  // Each test is written as not (within limit), so a NaN error or NaN cosine fails instead of
  // passing.
  if (norm2_error_ && !(*norm2_error_ <= limit_))
    fail_check("norm2 max error {} exceeds {}", *norm2_error_, limit_);
  if (mlp_gelu_error_ && !(*mlp_gelu_error_ <= limit_))
    fail_check("MLP GeLU max error {} exceeds {}", *mlp_gelu_error_, limit_);
  // For the pooled output or a quantized encoder, only the cosine is checked against the minimum.
  // Otherwise, the final layer error is checked against the FP16 limit.
  if (plan_.final_output.kind == FinalOutputKind::Pooled || quantized_) {
    const float minimum = read_min_cosine(env_);
    if (!(cosine >= static_cast<double>(minimum)))
      fail_check("output cosine {} is below {}", cosine, minimum);
    return;
  }
  if (!(layer_error <= limit_)) fail_check("encoder layer max error {} exceeds {}", layer_error, limit_);
}

// Emits an INFO event of the run program with fields built at run time.
void emit_info(std::string_view message, std::vector<ipu_common::log::Field> fields) {
  // Nothing is emitted when INFO is filtered out for this target.
  if (!ipu_common::log::enabled(ipu_common::log::Level::Info, kTarget)) return;
  ipu_common::log::emit(ipu_common::log::Event{ipu_common::log::Level::Info, std::string(kTarget),
                                               std::string(message), std::move(fields)});
}

void add_optional(std::vector<ipu_common::log::Field>& fields, std::string_view name,
                  std::optional<float> value) {
  // An empty value adds no field, so the event leaves the name out.
  if (value) fields.emplace_back(name, *value);
}

void Verifier::log_summary(float layer_error, double cosine, bool quantized, float limit) const {
  std::vector<std::string> boundaries;
  // The boundary errors become one field such as [norm2=0.01, post_layernorm=0.02], in the order
  // the checks ran.
  for (const auto& [name, error] : boundary_errors_) boundaries.push_back(fmt::format("{}={}", name, error));
  std::vector<ipu_common::log::Field> fields;
  add_optional(fields, "norm2_error", norm2_error_);
  add_optional(fields, "mlp_gelu_error", mlp_gelu_error_);
  fields.emplace_back("boundary_errors", fmt::format("[{}]", fmt::join(boundaries, ", ")));
  fields.emplace_back("layer_error", layer_error);
  fields.emplace_back("cosine_similarity", cosine);
  fields.emplace_back("quantized_encoder", quantized);
  fields.emplace_back("limit", limit);
  emit_info("SigLIP verification results", std::move(fields));
}

void Verifier::log_success(float layer_error, double cosine) const {
  const auto& s = sizes();
  // patch_grid and discarded_pixels fall back to 0 for a zero patch size to avoid dividing by it.
  // Image size 10 with patch size 3 gives a grid of 3 and 1 discarded pixel.
  std::vector<ipu_common::log::Field> fields{
      {"image_size", s.image_size},
      {"patch_size", s.patch_size},
      {"patch_grid", s.patch_size == 0 ? 0 : s.image_size / s.patch_size},
      {"discarded_pixels", s.patch_size == 0 ? 0 : s.image_size % s.patch_size},
      {"batch_size", s.batch},
      {"sequence_length", s.sequence},
      {"rows", s.rows},
      {"inner", s.inner},
      {"columns", s.hidden},
      {"intermediate_columns", s.padded_intermediate},
      {"row_block_dimension", s.row_block},
      {"layer_count", s.layer_count},
      {"invocations", outputs_.size()}};
  add_optional(fields, "norm2_error", norm2_error_);
  add_optional(fields, "mlp_gelu_error", mlp_gelu_error_);
  fields.emplace_back("layer_error", layer_error);
  fields.emplace_back("cosine_similarity", cosine);
  fields.emplace_back("full_model", s.full_model);
  emit_info("SigLIP encoder prefix passed against Hugging Face", std::move(fields));
}

}  // namespace

FinalOutputKind final_output_kind(bool full_model, bool post_norm_only) noexcept {
  // Without the full model the output is the encoder prefix, whatever post_norm_only says. With
  // it, post_norm_only picks the post-LayerNorm output and otherwise the pooled output is used.
  if (!full_model) return FinalOutputKind::EncoderPrefix;
  return post_norm_only ? FinalOutputKind::PostLayerNorm : FinalOutputKind::Pooled;
}

std::string final_output_reference(FinalOutputKind kind, std::uint64_t layer_count) {
  switch (kind) {
    case FinalOutputKind::Pooled:
      return "pooler_output";
    case FinalOutputKind::PostLayerNorm:
      return "post_layernorm";
    case FinalOutputKind::EncoderPrefix:
      break;
  }
  // The encoder prefix names the last built layer with two digits: a layer count of 3 gives
  // encoder_layer_02, and a count of 0 gives encoder_layer_00.
  return fmt::format("encoder_layer_{:02}", layer_count == 0 ? 0 : layer_count - 1);
}

void verify_results(const Environment& env, const ipu_models::TensorArchive& reference,
                    const VerificationPlan& plan, std::span<const std::uint8_t> host_output,
                    std::uint32_t invocations, const LineSink& lines) {
  // The temporary verifier lives until the end of this expression, which covers all of run, so its
  // reference members stay valid.
  Verifier(env, reference, plan, host_output, invocations, lines).run();
}

}  // namespace marwen
