/*
 * Keeps two recorded lists, GEMM decisions and owner decisions, each in a lock-guarded
 * DecisionList reached through a shared pointer, so several holders can append to and read the
 * same lists. snapshot() instead builds a template with fresh lists holding copies of the entries,
 * and shares_lists_with tells the two cases apart. rotation_signature flattens both lists into one
 * vector for comparing recordings.
 */
#include "ipu_compiler/memory/resident_placement_template.hpp"

#include "memory/decision_list.hpp"

namespace ipu_compiler {

ResidentPlacementTemplate::ResidentPlacementTemplate()
    : gemm_(std::make_shared<detail::DecisionList<ResidentPlacementDecision>>("GEMM decision")),
      owners_(std::make_shared<detail::DecisionList<ResidentOwnerDecision>>("owner decision")) {}

ResidentPlacementTemplate ResidentPlacementTemplate::snapshot() const {
  // GEMM list first, owner list second, both held together.
  ResidentPlacementTemplate out;
  gemm_->with_lock([&](const std::vector<ResidentPlacementDecision>& gemm) {
    // The owner list is copied while the GEMM lock is still held. The new template gets its own
    // lists, so later appends to this template never reach the snapshot.
    auto owners = owners_->copy();
    out.gemm_->replace(gemm);
    out.owners_->replace(std::move(owners));
  });
  return out;
}

std::vector<std::uint16_t> ResidentPlacementTemplate::rotation_signature() const {
  std::vector<std::uint16_t> out;
  // GEMM rotations come first, then owner tiles: rotations {3, 0} and owner tiles {5} give {3, 0,
  // 5}.
  gemm_->with_lock([&](const std::vector<ResidentPlacementDecision>& gemm) {
    for (const auto& d : gemm) out.push_back(d.rotation);
  });
  owners_->with_lock([&](const std::vector<ResidentOwnerDecision>& owners) {
    for (const auto& d : owners) out.push_back(d.tile);
  });
  return out;
}

std::vector<ResidentPlacementDecision> ResidentPlacementTemplate::gemm_decisions() const {
  return gemm_->copy();
}

std::vector<ResidentOwnerDecision> ResidentPlacementTemplate::owner_decisions() const {
  return owners_->copy();
}

void ResidentPlacementTemplate::replace_gemm_decisions(std::vector<ResidentPlacementDecision> decisions) {
  gemm_->replace(std::move(decisions));
}

void ResidentPlacementTemplate::replace_owner_decisions(std::vector<ResidentOwnerDecision> decisions) {
  owners_->replace(std::move(decisions));
}

bool ResidentPlacementTemplate::shares_lists_with(const ResidentPlacementTemplate& other) const noexcept {
  // This compares pointer identity, not contents, so two snapshots with equal entries still return
  // false.
  return gemm_ == other.gemm_ && owners_ == other.owners_;
}

}  // namespace ipu_compiler
