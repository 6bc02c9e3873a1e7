// Tile image segments of placed generated code and of initial data. The
// application assembly cuts each tile's final generated program into one
// segment per placed code object, and merges the graph's initial buffers of
// the tile into zero-filled data segments, adding their blobs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "ipu_package/application.hpp"
#include "ipu_package/tile_image.hpp"
#include "ipu_runtime/graph/executable_graph.hpp"
#include "ipu_runtime/packager/address_range.hpp"
#include "ipu_runtime/static_codegen/generated_code.hpp"

namespace ipu_runtime {

// Segment flags of generated code and of initial data.
using ipu_package::kCodeSegmentFlags;
using ipu_package::kInitialDataSegmentFlags;

// One segment (flags 5) per code object, paired in object order with the
// control-code placements of `placement_ranges`, into blob `blob` (the whole
// program's code bytes). RuntimeError "generated code segment exceeds its
// placement", the errors of generated_code_placements, or the
// integer-conversion error.
std::vector<ipu_package::Segment> generated_code_segments(std::span<const static_codegen::CodeObject> objects,
                                                          std::span<const AddressRange> placement_ranges,
                                                          std::uint64_t blob);

// Joins the tile's non-empty initial buffers (overlapping or touching) into
// zero-filled images, adds each as a blob and appends a segment (flags 3).
// RuntimeError "initializer range overflow" or "conflicting initializers on
// tile {}" (equal bytes written twice are accepted); blobs and segments of
// earlier ranges stay added on failure.
void append_initial_segments(ipu_package::Application& application,
                             std::vector<ipu_package::Segment>& segments,
                             std::span<const InitialBuffer> buffers, std::uint16_t tile);

}  // namespace ipu_runtime
