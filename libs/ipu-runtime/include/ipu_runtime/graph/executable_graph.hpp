// ExecutableGraph: what the run program hands to the graph packager: one
// compiled schedule and the host bindings around it. The packager owns it
// (moved in, replaced whole after a relayout); the host transfer planner
// reads its schedule's allocation records and its weight, input and output
// binding lists, in that order.
//
// Only the fields that the host transfer planner reads exist so far; the
// packager adds its own (memory policy, initial buffers, diagnostic outputs)
// between the schedule and the weights. Build it with designated
// initialisers so that construction stays valid as fields are added.
#pragma once

#include <vector>

#include "ipu_compiler/core/schedule.hpp"
#include "ipu_package/binding.hpp"

namespace ipu_runtime {

struct ExecutableGraph {
  ipu_compiler::Schedule schedule;
  // Constant host tensors written once before the first invocation.
  std::vector<ipu_package::Binding> weights;
  // Host tensors supplied with every invocation.
  std::vector<ipu_package::Binding> inputs;
  // Host tensors read back after every invocation.
  std::vector<ipu_package::Binding> outputs;
};

}  // namespace ipu_runtime
