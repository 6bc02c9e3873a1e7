// Helpers of the run program's tests: a fixed environment table, the message
// of a stopped call, and the so400m model's configuration values.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "marwen/environment.hpp"
#include "marwen/run_error.hpp"
#include "marwen/run_sizes.hpp"

namespace marwen::test {

using Variables = std::map<std::string, std::string, std::less<>>;

inline Environment env(Variables variables = {}) { return Environment::from_map(std::move(variables)); }

// The message of the RunError `call` stops with, or "<no stop>".
template <typename Call>
std::string stop_text(Call&& call) {
  try {
    std::forward<Call>(call)();
  } catch (const RunError& error) {
    return error.display();
  }
  return "<no stop>";
}

// The vision configuration of SigLIP so400m/14 at 384 pixels.
inline ModelDimensions so400m() {
  ModelDimensions model;
  model.hidden_size = 1152;
  model.image_size = 384;
  model.intermediate_size = 4304;
  model.num_attention_heads = 16;
  model.num_channels = 3;
  model.num_hidden_layers = 27;
  model.patch_size = 14;
  return model;
}

// A byte sequence that is not UTF-8.
inline const std::string kNotUtf8 = "\xff\xfe";

}  // namespace marwen::test
