#include "ipu_compiler/lifetime/profile_metadata.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <fmt/format.h>

#include <memory>

#include "ipu_common/fatal.hpp"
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
  for (std::size_t p = start; p < end; ++p) {
    Phase::Compute* compute = phases[p].if_compute();
    if (compute == nullptr) continue;
    for (KernelCommandPtr& command : compute->commands) {
      // A command only this phase holds is stripped in place. Otherwise copy
      // on write: the stripped version is a fresh object and other holders
      // keep the original; its metadata map is left behind rather than
      // copied and cleared.
      if (KernelCommand* owned = edit_if_unique(command)) {
        owned->key = stripped_key(owned->key);
        owned->metadata.clear();
        continue;
      }
      command = std::make_shared<KernelCommand>(KernelCommand{
          command->inputs, command->arguments, stripped_key(command->key), command->output, {}, command->tile});
    }
  }
}

}  // namespace ipu_compiler
