/*
 * Records or replays, for one compile instance, the resident placement choices kept in a shared
 * template. In Record mode every GEMM decision and owner choice is appended to the template at the
 * index its cursor handed out. In Replay mode the same indices read the recorded choice back, with
 * a check that its key is unchanged, and owner tiles are shifted by the instance's share of the
 * tiles. GEMM indices are taken by the caller through take_gemm_index, while select_owner takes
 * its own index. finish() then checks that the instance used exactly as many decisions of each
 * kind as were recorded.
 */
#include "ipu_compiler/memory/resident_placement_session.hpp"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>

#include "ipu_compiler/core/compile_error.hpp"
#include "memory/decision_list.hpp"

namespace ipu_compiler {

// Both cursors start at 0. The template holds its lists through shared pointers, so what this
// session appends is seen by any template sharing those lists.
ResidentPlacementSession::ResidentPlacementSession(ResidentPlacementMode mode,
                                                   ResidentPlacementTemplate placement_template,
                                                   SharedByteCounts transient_headroom,
                                                   std::size_t allocation_base, std::size_t instance_count,
                                                   std::size_t instance_index)
    : template_(std::move(placement_template)),
      gemm_cursor_(std::make_shared<std::atomic<std::size_t>>(0)),
      owner_cursor_(std::make_shared<std::atomic<std::size_t>>(0)),
      transient_headroom_(std::move(transient_headroom)),
      allocation_base_(allocation_base),
      instance_count_(instance_count),
      instance_index_(instance_index),
      mode_(mode) {}

std::size_t ResidentPlacementSession::gemm_cursor() const noexcept { return gemm_cursor_->load(); }

std::size_t ResidentPlacementSession::owner_cursor() const noexcept { return owner_cursor_->load(); }

// fetch_add gives concurrent callers distinct indices: two callers on cursor 3 get 3 and 4.
// Neither replay_gemm_rotation nor record_gemm_decision advances this cursor, so each GEMM step
// must take its index here first.
std::size_t ResidentPlacementSession::take_gemm_index() const noexcept { return gemm_cursor_->fetch_add(1); }

std::uint16_t ResidentPlacementSession::replay_gemm_rotation(std::size_t index,
                                                             const ResidentPlacementKey& key) const {
  if (mode_ != ResidentPlacementMode::Replay) {
    throw std::logic_error("replay_gemm_rotation called on a recording resident placement session");
  }
  // Look up under the lock; report after releasing it.
  std::optional<ResidentPlacementDecision> recorded = detail::TemplateAccess::gemm(template_).with_lock(
      [&](const std::vector<ResidentPlacementDecision>& decisions)
          -> std::optional<ResidentPlacementDecision> {
        // An index past the recorded list means this instance asks for more GEMM decisions than
        // the recording made.
        if (index >= decisions.size()) return std::nullopt;
        return decisions[index];
      });
  if (!recorded) {
    fail_memory("resident placement instance has an unexpected operation at index {}", index);
  }
  // A different key means the operation at this index is not the one recorded, so its rotation
  // cannot be reused.
  if (!(recorded->key == key)) {
    fail_memory("resident placement operation {} changed from {} to {}", index, recorded->key.debug(),
                key.debug());
  }
  return recorded->rotation;
}

void ResidentPlacementSession::record_gemm_decision(std::size_t index,
                                                    std::span<const std::uint64_t> resident_bytes_by_tile,
                                                    const ResidentPlacementKey& key,
                                                    std::uint16_t rotation) const {
  if (mode_ != ResidentPlacementMode::Record) {
    throw std::logic_error("record_gemm_decision called on a replaying resident placement session");
  }
  // The per-tile byte counts are copied out of the span, so the decision does not depend on the
  // caller's buffer.
  ResidentPlacementDecision decision{SharedByteCounts(std::vector<std::uint64_t>(
                                         resident_bytes_by_tile.begin(), resident_bytes_by_tile.end())),
                                     key, rotation};
  const bool appended = detail::TemplateAccess::gemm(template_).with_lock(
      [&](std::vector<ResidentPlacementDecision>& decisions) {
        // An append happens only when index equals the current length, which keeps the list in
        // index order. With two entries recorded, index 2 appends and index 3 fails.
        if (decisions.size() != index) return false;
        decisions.push_back(std::move(decision));
        return true;
      });
  if (!appended) fail_memory("resident placement template was recorded out of order");
}

std::uint16_t ResidentPlacementSession::select_owner(const ResidentOwnerKey& key, std::uint16_t tile_count,
                                                     std::uint16_t tile) const {
  // Unlike the GEMM path, the owner index is taken here, so every call uses one slot in either
  // mode.
  const std::size_t index = owner_cursor_->fetch_add(1);
  auto& owners = detail::TemplateAccess::owners(template_);
  if (mode_ == ResidentPlacementMode::Record) {
    const bool appended = owners.with_lock([&](std::vector<ResidentOwnerDecision>& decisions) {
      if (decisions.size() != index) return false;
      decisions.push_back(ResidentOwnerDecision{key, tile});
      return true;
    });
    if (!appended) fail_memory("resident owner template was recorded out of order");
    // When recording, the proposed tile is kept unchanged.
    return tile;
  }
  std::optional<ResidentOwnerDecision> recorded = owners.with_lock(
      [&](const std::vector<ResidentOwnerDecision>& decisions) -> std::optional<ResidentOwnerDecision> {
        if (index >= decisions.size()) return std::nullopt;
        return decisions[index];
      });
  if (!recorded) {
    fail_memory("resident placement instance has an unexpected owner at index {}", index);
  }
  if (!(recorded->key == key)) {
    fail_memory("resident owner {} changed from {} to {}", index, recorded->key.debug(), key.debug());
  }
  // Instance i moves every recorded owner by floor(tile_count x i / n).
  const std::size_t tiles = tile_count;
  // Example: tile_count 16, instance 1 of 4 gives offset 16 × 1 / 4 = 4, and a recorded tile 14
  // becomes (4 + 14) % 16 = 2. instance_count must be nonzero.
  const std::size_t offset = tiles * instance_index_ / instance_count_;
  return static_cast<std::uint16_t>((offset + recorded->tile) % tiles);
}

void ResidentPlacementSession::finish() const {
  // In Record mode, a GEMM index taken but never recorded shows up here as a count mismatch. In
  // Replay mode, a mismatch shows an instance that used fewer decisions than were recorded.
  const std::size_t gemm_taken = gemm_cursor_->load();
  const std::size_t gemm_recorded = detail::TemplateAccess::gemm(template_).with_lock(
      [](const std::vector<ResidentPlacementDecision>& decisions) { return decisions.size(); });
  const std::size_t owners_taken = owner_cursor_->load();
  const std::size_t owners_recorded = detail::TemplateAccess::owners(template_).with_lock(
      [](const std::vector<ResidentOwnerDecision>& decisions) { return decisions.size(); });
  if (gemm_taken != gemm_recorded || owners_taken != owners_recorded) {
    fail_memory("resident placement instance consumed {}/{} GEMM/owner decisions, expected {}/{}", gemm_taken,
                owners_taken, gemm_recorded, owners_recorded);
  }
}

}  // namespace ipu_compiler
