// KernelCommand: one codelet call on one tile (inputs, scalar arguments,
// shared specialisation key, output, profiling metadata, tile). Commands are
// shared immutable values: compute phases hold them by reference count, a
// schedule copy shares them, and a change replaces the command by an edited
// copy (copy on write, see with_edit).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ipu_compiler/core/specialization_key.hpp"
#include "ipu_compiler/core/tensor_id.hpp"

namespace ipu_compiler {

struct KernelCommand {
  std::vector<TensorId> inputs;  // operand order: input 0, input 1, ...
  std::vector<std::uint32_t> arguments;
  SpecializationKeyPtr key;
  TensorId output;                              // may equal an input (in place)
  std::map<std::string, std::string> metadata;  // profiling only ("label", ...)
  std::uint16_t tile = 0;
};

using KernelCommandPtr = std::shared_ptr<const KernelCommand>;

inline KernelCommandPtr make_kernel_command(KernelCommand command) {
  return std::make_shared<const KernelCommand>(std::move(command));
}

// Copy on write: replaces `shared` by an edited copy of what it points to.
// Other holders of the old value keep it unchanged.
template <typename T, typename Edit>
void with_edit(std::shared_ptr<const T>& shared, Edit&& edit) {
  auto copy = std::make_shared<T>(*shared);
  std::forward<Edit>(edit)(*copy);
  shared = std::move(copy);
}

}  // namespace ipu_compiler
