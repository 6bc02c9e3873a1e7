// Texts shared by the profile step builders: a command's key fields and the
// "64x128" shape form.
#pragma once

#include <string>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ipu_compiler/core/kernel_command.hpp"

namespace ipu_runtime::profile_text {

inline const ipu_compiler::SpecializationKey& key_of(const ipu_compiler::KernelCommand& command) {
  static const ipu_compiler::SpecializationKey empty;
  return command.key ? *command.key : empty;
}

// The key's values in decimal joined by "x".
inline std::string shape(const ipu_compiler::KernelCommand& command) {
  return fmt::format("{}", fmt::join(key_of(command).values, "x"));
}

}  // namespace ipu_runtime::profile_text
