// The small schedule the packaging tests package end to end with the
// stand-in device objects: four tiles, an exchange, one repeated region (two
// instances), host inputs, weights and outputs, and an initial buffer.
#pragma once

#include <string>
#include <vector>

#include "graph_fixture.hpp"
#include "ipu_exchange/topology.hpp"
#include "ipu_runtime/template_region/static_template_region.hpp"
#include "stand_in_sdk/stand_in_objects.hpp"

namespace ipu_runtime::packager_test {

inline constexpr std::uint16_t kC600Tiles = ipu_exchange::kC600TileCount;

// The stand-in static runtime and the GeLU kernel.
inline std::vector<std::vector<std::uint8_t>> device_objects() {
  std::vector<std::vector<std::uint8_t>> objects{stand_in_sdk::static_runtime_object()};
  const std::vector<std::string> kernels{"gelu"};
  for (auto& object : stand_in_sdk::kernel_objects(kernels)) objects.push_back(std::move(object));
  return objects;
}

// Tile 0 takes the input and sends its GeLU to tile 1, whose GeLU is the
// output; tile 3 applies GeLU to a weight; tile 2 runs the repeated region
// (two instances of an exchange and a GeLU).
inline ExecutableGraph small_graph() {
  GraphBuilder builder(kC600Tiles);
  builder.home(1, 0, 0x90000, 0x100);
  builder.home(2, 0, 0x90100, 0x100);
  builder.home(2, 1, 0x51000, 0x100, 1, kOpen);
  builder.home(3, 1, 0x90100, 0x100);
  builder.home(10, 3, 0x90000, 0x100);
  builder.home(11, 3, 0x90100, 0x100);
  builder.home(20, 2, 0x90000, 0x100);
  builder.home(21, 2, 0x90100, 0x100);
  builder.home(22, 2, 0x90200, 0x100);
  builder.compute({command("gelu", 0, {1}, 2), command("gelu", 3, {10}, 11)});
  builder.exchange({transfer(2, 0, 1, 0x100, 0x51000)});
  builder.compute({command("gelu", 1, {2}, 3)});
  // The repeated region: every tile takes part in each instance's exchange
  // (tile 4 sends to tile 5).
  builder.home(30, 4, 0x90000, 0x40);
  builder.home(31, 4, 0x90100, 0x40);
  builder.home(30, 5, 0x51000, 0x40, 3, kOpen);
  builder.home(31, 5, 0x51100, 0x40, 5, kOpen);
  builder.exchange({transfer(30, 4, 5, 0x40, 0x51000)});
  builder.compute({command("gelu", 2, {20}, 21)});
  builder.exchange({transfer(31, 4, 5, 0x40, 0x51100)});
  builder.compute({command("gelu", 2, {21}, 22)});
  builder.initial_buffer(2, 0x90200, 4);
  builder.graph.inputs = {binding("input", {slice(0, 0x90000, 0x100)})};
  builder.graph.weights = {binding("weight", {slice(3, 0x90000, 0x100)})};
  builder.graph.outputs = {binding("output", {slice(1, 0x90100, 0x100)})};
  return std::move(builder.graph);
}

// The repeated region of small_graph.
inline std::vector<StaticTemplateRegion> small_graph_regions() {
  return {{"siglip_encoder_layer_0", {{3, 5}, {5, 7}}}};
}

}  // namespace ipu_runtime::packager_test
