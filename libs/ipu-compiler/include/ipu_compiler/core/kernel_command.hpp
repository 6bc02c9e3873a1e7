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

// The object itself is not const, so a pass that holds the only reference
// may edit it in place (see edit_if_unique).
inline KernelCommandPtr make_kernel_command(KernelCommand command) {
  return std::make_shared<KernelCommand>(std::move(command));
}

// Copy on write: replaces `shared` by an edited copy of what it points to.
// Other holders of the old value keep it unchanged.
template <typename T, typename Edit>
void with_edit(std::shared_ptr<const T>& shared, Edit&& edit) {
  auto copy = std::make_shared<T>(*shared);
  std::forward<Edit>(edit)(*copy);
  shared = std::move(copy);
}

// The object `shared` points to, for editing in place, when `shared` is its
// only holder; else null. Every command and key of this system is created as
// a non-const object (make_kernel_command, with_edit), so the edit is sound;
// nobody else can observe it. Used by passes that rewrite many commands at
// once, to spare a copy per command.
template <typename T>
T* edit_if_unique(const std::shared_ptr<const T>& shared) {
  return shared.use_count() == 1 ? const_cast<T*>(shared.get()) : nullptr;
}

}  // namespace ipu_compiler
