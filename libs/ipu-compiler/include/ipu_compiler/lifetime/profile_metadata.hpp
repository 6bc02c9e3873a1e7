// Stripping of profile metadata: after an encoder layer is built, the run
// program drops from its kernel commands what only profiles and bookkeeping
// read (metadata maps, specialisation values, family tags), so that commands
// of one codelet share one specialisation key.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace ipu_compiler {

class Schedule;
struct SpecializationKey;

// The new codelet name of a key, or none to keep its name.
using KernelRename = std::function<std::optional<std::string>(const SpecializationKey&)>;

// For every kernel command of the compute phases in [start, end): empties its
// metadata map and its key's values and family tag, and lets commands whose
// stripped keys are equal share one key object. Commands and keys held
// elsewhere (other phases, other schedules) are copied first and stay as they
// were. Requires start <= end <= phase count; a violation stops the run.
void discard_profile_metadata(Schedule& schedule, std::size_t start, std::size_t end);

// The same, renaming in the same pass: every key's kernel becomes
// rename(key) (asked with the key as it was, values included) where that
// gives a name. Each command is copied once for both edits.
void discard_profile_metadata(Schedule& schedule, std::size_t start, std::size_t end,
                              const KernelRename& rename);

}  // namespace ipu_compiler
