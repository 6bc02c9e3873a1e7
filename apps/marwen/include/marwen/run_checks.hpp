// Up-front checks of the run program: faults that the long stages would
// otherwise find late (after the device run) or only as a rejection inside
// the row-block search. The run driver calls them right after the start
// settings are read and the model is opened, before any planning; each
// failure stops the run with a message that names the variable or the
// config.json field, the value or path, and what was expected.
#pragma once

#include <filesystem>

#include "ipu_models/siglip_weights.hpp"
#include "marwen/environment.hpp"
#include "marwen/run_settings.hpp"

namespace marwen {

// An unset IPU_SIGLIP_MODEL or IPU_SIGLIP_REFERENCE whose default path does
// not exist: the message says the variable is unset and which default was
// tried. A path given by the caller is left to the model reader.
void check_default_inputs(const Environment& env, const RunStart& start);

// Every output file variable that is set (IPU_SIGLIP_PACKAGE_OUTPUT,
// IPU_SIGLIP_INPUT_OUTPUT, IPU_SIGLIP_LOGICAL_OUTPUT,
// IPU_MEMORY_PROFILE_OUTPUT, IPU_PROFILE_OUTPUT) must name a file, not a
// folder, in a folder that exists and can be written.
void check_output_folders(const Environment& env);

// The model as the builder reads it: intermediate_size positive,
// layer_norm_eps within what the LayerNorm codelets take (a positive number
// whose 2^-30 fixed-point word lies in 1..0xFFFFF), and every vision tensor
// stored as F32. `folder` is the model folder, for the messages.
void check_model_for_run(const ipu_models::SiglipWeights& weights, const std::filesystem::path& folder);

}  // namespace marwen
