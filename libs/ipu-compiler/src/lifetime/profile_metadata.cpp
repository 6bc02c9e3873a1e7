#include "ipu_compiler/lifetime/profile_metadata.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <fmt/format.h>

#include <memory>
#include <vector>

#include "ipu_common/fatal.hpp"
#include "ipu_common/parallel.hpp"
#include "ipu_compiler/core/schedule.hpp"

namespace ipu_compiler {

namespace {

using KeyPtr = std::shared_ptr<const SpecializationKey>;

// Stripped keys of one call, compared by value. A stripped key has no values
// and no family, so the hash covers the fields that stripping keeps; equality
// compares every field.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const KeyPtr& key) const {
    return absl::HashOf(std::string_view(key->kernel), key->alignment, key->worker_count);
  }
};
struct KeyEq {
  using is_transparent = void;
  bool operator()(const KeyPtr& a, const KeyPtr& b) const { return *a == *b; }
};

}  // namespace

void discard_profile_metadata(Schedule& schedule, std::size_t start, std::size_t end) {
  discard_profile_metadata(schedule, start, end, KernelRename{});
}

void discard_profile_metadata(Schedule& schedule, std::size_t start, std::size_t end,
                              const KernelRename& rename) {
  auto& phases = schedule.phases;
  if (start > end || end > phases.size()) {
    ipu_common::fatal(
        fmt::format("profile metadata range {}..{} exceeds {} phases", start, end, phases.size()));
  }
  absl::flat_hash_set<KeyPtr, KeyHash, KeyEq> seen;
  // Stripped key of each original key object met so far (commands share key
  // objects, so most are stripped once); holding the originals keeps their
  // addresses from being reused while the map lives.
  absl::flat_hash_map<KeyPtr, KeyPtr> stripped_of;
  const auto stripped_key = [&](const KeyPtr& original) -> const KeyPtr& {
    auto [found, added] = stripped_of.try_emplace(original);
    if (!added) return found->second;
    auto key = std::make_shared<SpecializationKey>(*original);
    if (rename) {
      if (std::optional<std::string> name = rename(*original)) key->kernel = std::move(*name);
    }
    key->values.clear();
    key->family = {};
    found->second = *seen.insert(KeyPtr(std::move(key))).first;
    return found->second;
  };
  // First, serially and in command order, the stripped key of every key
  // object and whether each command is held by its phase slot alone (at the
  // start, so the answer does not depend on the order the workers run in).
  std::vector<std::size_t> first_command(end - start + 1, 0);
  std::vector<char> unique;
  const SpecializationKey* last_key = nullptr;
  for (std::size_t p = start; p < end; ++p) {
    first_command[p - start] = unique.size();
    const Phase::Compute* compute = phases[p].if_compute();
    if (compute == nullptr) continue;
    for (const KernelCommandPtr& command : compute->commands) {
      unique.push_back(command.use_count() == 1 ? 1 : 0);
      if (command->key.get() == last_key) continue;
      stripped_key(command->key);
      last_key = command->key.get();
    }
  }
  first_command[end - start] = unique.size();

  // Then the commands, one phase per task on the pool. A command only its
  // slot holds is stripped in place. Otherwise copy on write: the stripped
  // version is a fresh object and other holders keep the original (which no
  // task edits); its metadata map is left behind rather than copied.
  const auto& stripped = stripped_of;
  ipu_common::parallel_for_index(end - start, [&](std::size_t i) {
    Phase::Compute* compute = phases[start + i].if_compute();
    if (compute == nullptr) return;
    const char* owned_alone = unique.data() + first_command[i];
    for (std::size_t c = 0; c < compute->commands.size(); ++c) {
      KernelCommandPtr& command = compute->commands[c];
      const KeyPtr& key = stripped.find(command->key)->second;
      if (owned_alone[c] != 0) {
        auto* owned = const_cast<KernelCommand*>(command.get());
        owned->key = key;
        owned->metadata.clear();
        continue;
      }
      command = std::make_shared<KernelCommand>(
          KernelCommand{command->inputs, command->arguments, key, command->output, {}, command->tile});
    }
  });
}

}  // namespace ipu_compiler
