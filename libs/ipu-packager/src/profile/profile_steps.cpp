/*
 * Builds the profile steps for a tile's exchange and idle phases. Exchange steps list the tile's
 * sends and receives and the kernel of the following compute phase. append_exchange_profile emits
 * two steps per lowered exchange step and flags the matching markers. The first is a sync step,
 * trimmed to activity and next-kernel entries; the second is the exchange step itself.
 * idle_compute_profile_step describes a compute phase in which the tile runs nothing, using the
 * phase's first command and only the metadata that every command in the phase shares.
 */
#include "ipu_runtime/profile/profile_steps.hpp"

#include <utility>

#include "ipu_common/fatal.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "profile_text.hpp"

namespace ipu_runtime {
namespace {

using ipu_compiler::KernelCommand;
using ipu_package::ProfileMetadata;
using ipu_package::ProfileStep;
using ipu_package::ProfileStepKind;

// The kernel an exchange in `phase` feeds on `tile`: the first command of the
// next compute phase on the tile, else that phase's first command.
const KernelCommand* next_kernel(const ipu_compiler::Schedule& schedule, std::uint16_t tile,
                                 std::size_t phase) {
  // There is no kernel when no phase follows, when the next phase is not compute, or when it has
  // no commands.
  if (phase + 1 >= schedule.phases.size()) return nullptr;
  const auto* compute = schedule.phases[phase + 1].if_compute();
  if (compute == nullptr || compute->commands.empty()) return nullptr;
  for (const auto& command : compute->commands) {
    if (command->tile == tile) return command.get();
  }
  return compute->commands.front().get();
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a text shorter than the prefix simply fails the
  // compare.
  return text.substr(0, prefix.size()) == prefix;
}

bool kept_by_sync(std::string_view key) {
  return key == "active" || key == "next_kernel" || key == "next_role" || starts_with(key, "next_layer");
}

bool kept_by_phase_filter(std::string_view key) {
  return key == "active" || key == "send_count" || key == "send_bytes" || key == "receive_count" ||
         key == "receive_bytes" || starts_with(key, "next_");
}

std::vector<ProfileMetadata> filtered(const std::vector<ProfileMetadata>& entries,
                                      bool (*keep)(std::string_view)) {
  std::vector<ProfileMetadata> out;
  for (const auto& entry : entries) {
    if (keep(entry.key)) out.push_back(entry);
  }
  return out;
}

}  // namespace

ProfileStep exchange_profile_step(const ipu_compiler::Schedule& schedule, std::uint16_t tile,
                                  std::uint32_t slot, std::size_t phase, std::size_t epoch, bool active) {
  std::vector<const ipu_compiler::Transfer*> sends;
  std::vector<const ipu_compiler::Transfer*> receives;
  std::uint64_t send_bytes = 0;
  std::uint64_t receive_bytes = 0;
  // A phase out of range, or one that is not an exchange, leaves the counts and byte totals at
  // zero instead of failing.
  if (phase < schedule.phases.size()) {
    if (const auto* exchange = schedule.phases[phase].if_exchange()) {
      for (const auto& transfer : exchange->transfers) {
        // A transfer from the tile to itself counts as both a send and a receive.
        if (transfer.source == tile) sends.push_back(&transfer), send_bytes += transfer.bytes;
        if (transfer.destination == tile) receives.push_back(&transfer), receive_bytes += transfer.bytes;
      }
    }
  }
  const KernelCommand* next = next_kernel(schedule, tile, phase);

  ProfileStep step{.slot = slot,
                   .phase = narrow<std::uint32_t>(phase),
                   .third_index = narrow<std::uint32_t>(epoch),
                   .kind = ProfileStepKind::Exchange};
  auto& metadata = step.metadata;
  // Reserves room for the five fixed entries, one entry per transfer, and two entries plus the
  // next kernel's metadata. The label is skipped below, so this can be one more than needed.
  metadata.reserve(5 + sends.size() + receives.size() + (next ? 2 + next->metadata.size() : 0));
  metadata.push_back(profile_metadata("active", active ? "true" : "false"));
  metadata.push_back(profile_metadata("send_count", sends.size()));
  metadata.push_back(profile_metadata("receive_count", receives.size()));
  metadata.push_back(profile_metadata("send_bytes", send_bytes));
  metadata.push_back(profile_metadata("receive_bytes", receive_bytes));
  for (std::size_t i = 0; i < sends.size(); ++i) {
    metadata.push_back(
        {fmt::format("send_{}", i), fmt::format("tensor={},destination_tile={},bytes={}", sends[i]->tensor,
                                                sends[i]->destination, sends[i]->bytes)});
  }
  for (std::size_t i = 0; i < receives.size(); ++i) {
    metadata.push_back(
        {fmt::format("receive_{}", i), fmt::format("tensor={},source_tile={},bytes={}", receives[i]->tensor,
                                                   receives[i]->source, receives[i]->bytes)});
  }
  if (next != nullptr) {
    const auto& key = profile_text::key_of(*next);
    step.name = fmt::format("exchange for {} ({})", key.kernel, key.family);
    metadata.push_back(profile_metadata("next_kernel", key.kernel));
    metadata.push_back(profile_metadata("next_role", key.family));
    for (const auto& [name, value] : next->metadata) {
      // The next_ prefix decides filtering: kept_by_phase_filter keeps all these entries, while
      // kept_by_sync keeps only next_layer ones.
      if (name != "label") metadata.push_back({"next_" + name, value});
    }
  } else {
    step.name = fmt::format("exchange phase {}", phase);
  }
  return step;
}

void append_exchange_profile(const ipu_compiler::Schedule& schedule,
                             const ipu_compiler::LoweredTileProgram& program, std::vector<ProfileStep>& steps,
                             SampleMarkers& markers, std::size_t step_index, bool phase_filter) {
  const auto* exchange = std::get_if<ipu_compiler::LoweredExchangeStep>(&program.steps.at(step_index));
  if (exchange == nullptr) ipu_common::fatal("append_exchange_profile: lowered step is not an exchange step");
  const auto& words = exchange->program;
  // The exchange is active unless its program starts with the idle exchange program's first word;
  // a missing or empty program counts as active.
  const bool active =
      words == nullptr || words->empty() || words->front() != ipu_compiler::kIdleExchangeProgram[0];

  // The sync step takes the current size as its slot and the exchange step the next one, so the
  // sync always comes right before its exchange.
  ProfileStep sync = exchange_profile_step(schedule, program.tile, narrow<std::uint32_t>(steps.size()),
                                           exchange->phase, exchange->epoch, active);
  sync.name = "sync before " + sync.name;
  sync.metadata = filtered(sync.metadata, kept_by_sync);
  sync.kind = ProfileStepKind::Sync;
  steps.push_back(std::move(sync));
  // at() throws when step_index lies past the markers.
  markers.at(step_index)[0] = 1;

  ProfileStep step = exchange_profile_step(schedule, program.tile, narrow<std::uint32_t>(steps.size()),
                                           exchange->phase, exchange->epoch, active);
  // Phase granularity drops the per-transfer send_i and receive_i entries but keeps the counts,
  // byte totals and next_ entries.
  if (phase_filter) step.metadata = filtered(step.metadata, kept_by_phase_filter);
  steps.push_back(std::move(step));
  markers.at(step_index)[1] = 1;
}

ProfileStep idle_compute_profile_step(const ipu_compiler::Schedule& schedule, std::uint32_t slot,
                                      std::uint64_t operation, std::size_t phase) {
  ProfileStep step{.slot = slot, .phase = narrow<std::uint32_t>(phase), .kind = ProfileStepKind::Idle};
  step.metadata.push_back(profile_metadata("active", "false"));
  const auto* compute = phase < schedule.phases.size() ? schedule.phases[phase].if_compute() : nullptr;
  // With no compute phase, or no commands in it, the step is named only by the operation number.
  if (compute == nullptr || compute->commands.empty()) {
    step.name = fmt::format("idle compute op {}", operation);
    return step;
  }
  const KernelCommand& first = *compute->commands.front();
  const auto& key = profile_text::key_of(first);
  step.name = fmt::format("idle during {} ({})", key.kernel, key.family);
  step.metadata.push_back(profile_metadata("scheduled_kernel", key.kernel));
  step.metadata.push_back(profile_metadata("scheduled_role", key.family));
  step.metadata.push_back(profile_metadata("scheduled_shape", profile_text::shape(first)));
  for (const auto& [name, value] : first.metadata) {
    if (name == "label") continue;
    // A key is kept only if every command in the phase, the first included, has the same value for
    // it. A "layer" value that differs on one command is dropped.
    bool shared = true;
    for (const auto& command : compute->commands) {
      auto it = command->metadata.find(name);
      if (it == command->metadata.end() || it->second != value) {
        shared = false;
        break;
      }
    }
    if (shared) step.metadata.push_back({name, value});
  }
  return step;
}

}  // namespace ipu_runtime
