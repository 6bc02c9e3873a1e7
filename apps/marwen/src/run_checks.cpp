// Up-front checks of the inputs, the output folders and the model.
#include "marwen/run_checks.hpp"

#include <unistd.h>

#include <cmath>
#include <string_view>

#include "ipu_compiler/rowwise/affine_layer_norm.hpp"
#include "marwen/run_error.hpp"
#include "marwen/variables.hpp"

namespace marwen {
namespace {

void check_default_exists(const Environment& env, std::string_view name, const std::filesystem::path& path,
                          std::string_view what) {
  // Only defaults are checked here; a path the user set is not checked at this point.
  if (env.is_set(name)) return;
  std::error_code error;
  // With the error_code overload, a failed filesystem query counts as "does not exist" rather than
  // throwing.
  if (std::filesystem::exists(path, error)) return;
  fail_config("{} is not set and its default {} {} does not exist; set {} to {}", name, what, path.string(),
              name,
              what == "model folder" ? "a folder with config.json and model.safetensors"
                                     : "a reference activations file (.safetensors)");
}

void check_output_folder(const Environment& env, std::string_view name) {
  const auto path = env.path(name);
  // An unset variable needs no folder.
  if (!path) return;
  std::error_code error;
  // An existing directory is rejected because the variable must name a file.
  if (std::filesystem::is_directory(*path, error))
    fail_config("{} names the folder {}; expected a file path", name, path->string());
  // A bare file name has no parent, so it is checked against the current folder ".".
  const std::filesystem::path folder = path->has_parent_path() ? path->parent_path() : ".";
  if (!std::filesystem::is_directory(folder, error))
    fail_config("{} names {}, whose folder {} does not exist; create it or choose another path", name,
                path->string(), folder.string());
  // Writing a new file into the folder needs both write and search permission.
  if (::access(folder.c_str(), W_OK | X_OK) != 0)
    fail_config("{} names {}, whose folder {} cannot be written", name, path->string(), folder.string());
}

}  // namespace

void check_default_inputs(const Environment& env, const RunStart& start) {
  check_default_exists(env, vars::kModel, start.model, "model folder");
  check_default_exists(env, vars::kReference, start.reference, "reference file");
}

void check_output_folders(const Environment& env) {
  for (const std::string_view name : {vars::kPackageOutput, vars::kInputOutput, vars::kLogicalOutput,
                                      vars::kMemoryProfileOutput, vars::kProfileOutput})
    check_output_folder(env, name);
}

void check_model_for_run(const ipu_models::SiglipWeights& weights, const std::filesystem::path& folder) {
  const auto& config = weights.config();
  const std::string config_file = (folder / "config.json").string();
  // Zero is rejected here so that later size reads do not proceed with an empty intermediate
  // dimension.
  if (config.intermediate_size == 0)
    fail_config("{}: vision_config.intermediate_size is 0; expected a positive size", config_file);
  const float epsilon = config.layer_norm_eps;
  const std::uint32_t word = ipu_compiler::rowwise::layer_norm_epsilon_word(epsilon);
  // The epsilon must be finite and its word must lie from 1 to the largest allowed word. The
  // message gives both bounds divided by 2^30.
  if (!std::isfinite(epsilon) || word < 1 || word > ipu_compiler::rowwise::kLargestLayerNormEpsilonWord) {
    const double largest = ipu_compiler::rowwise::kLargestLayerNormEpsilonWord / 1073741824.0;  // / 2^30
    fail_config("{}: vision_config.layer_norm_eps is {}; expected a positive number from {:.3g} to {:.6g}",
                config_file, epsilon, 0.5 / 1073741824.0, largest);
  }
  for (const auto& [name, dtype] : weights.archive().tensor_dtypes()) {
    // Only tensors under "vision_model." must be F32; any other tensor may use any dtype.
    if (name.starts_with("vision_model.") && dtype != "F32")
      fail_config("{}: tensor {} is stored as {}; expected F32 (the run reads F32 weights only)",
                  (folder / "model.safetensors").string(), name, dtype);
  }
}

}  // namespace marwen
