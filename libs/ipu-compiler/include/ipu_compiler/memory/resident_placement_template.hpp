// The resident placement template of a repeated layer: the GEMM decisions and
// owner decisions one recorded instance took, in the order it took them, each
// list behind its own lock. Copies share both lists; `snapshot` makes an
// independent template. The run program creates one, records into it through a
// recording MemoryPolicy, lets the rotation optimisers rewrite it and replays
// it for every instance. When both lists are locked, the GEMM list is locked
// first. An operation that fails unexpectedly while holding a list's lock
// leaves the template broken: every later use of that list throws
// std::logic_error.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ipu_compiler/memory/resident_placement.hpp"

namespace ipu_compiler {

namespace detail {
template <typename Decision>
class DecisionList;
struct TemplateAccess;
}  // namespace detail

class ResidentPlacementTemplate {
 public:
  // A template with two empty lists.
  ResidentPlacementTemplate();

  // A new template holding copies of the current decisions (the per-tile byte
  // lists of GEMM decisions are shared; they are immutable).
  ResidentPlacementTemplate snapshot() const;

  // The rotation of every GEMM decision in order, then the tile of every owner
  // decision in order.
  std::vector<std::uint16_t> rotation_signature() const;

  // Copies of the current lists, each taken under its list's lock.
  std::vector<ResidentPlacementDecision> gemm_decisions() const;
  std::vector<ResidentOwnerDecision> owner_decisions() const;

  // Replace a whole list under its lock (the rotation optimisers do this; no
  // recording or replay may use the template meanwhile).
  void replace_gemm_decisions(std::vector<ResidentPlacementDecision> decisions);
  void replace_owner_decisions(std::vector<ResidentOwnerDecision> decisions);

  // True when both handles share the same lists.
  bool shares_lists_with(const ResidentPlacementTemplate& other) const noexcept;

 private:
  friend class ResidentPlacementSession;
  friend struct detail::TemplateAccess;

  std::shared_ptr<detail::DecisionList<ResidentPlacementDecision>> gemm_;
  std::shared_ptr<detail::DecisionList<ResidentOwnerDecision>> owners_;
};

}  // namespace ipu_compiler
