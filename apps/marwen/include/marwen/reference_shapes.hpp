// The shapes of the reference-activation stages, checked once when the run
// opens the reference file: a stage whose values merely add up to the right
// count (a [64, 2] pooler output for a [1, 128] one) would otherwise be
// compared element by element against the wrong layout. Used by the run
// driver before either road reads a stage.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "ipu_models/siglip_config.hpp"
#include "ipu_models/tensor_archive.hpp"

namespace marwen {

// The shape a stage of this model must have, or nothing for a name that is
// not a stage the run reads.
std::optional<std::vector<std::size_t>> expected_reference_shape(
    std::string_view name, const ipu_models::SiglipVisionConfig& config);

// Every stage present in the archive has its expected shape; the first that
// does not stops the run with RunError Check "reference stage <name> has shape
// [..], expected [..]". Missing stages are left to the reads that need them.
void check_reference_shapes(const ipu_models::TensorArchive& reference,
                            const ipu_models::SiglipVisionConfig& config);

}  // namespace marwen
