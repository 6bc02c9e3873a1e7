// A decision list of a resident placement template: a vector behind a mutex.
// An exception that leaves a critical section marks the list broken; every
// later attempt to lock it throws std::logic_error. Critical sections compute
// a result and let the caller throw its CompileError after the lock is gone,
// so an ordinary failure never breaks a list.
#pragma once

#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ipu_compiler/memory/resident_placement_template.hpp"

namespace ipu_compiler::detail {

template <typename Decision>
class DecisionList {
 public:
  explicit DecisionList(const char* name) : name_(name) {}
  DecisionList(const DecisionList&) = delete;
  DecisionList& operator=(const DecisionList&) = delete;

  // Runs fn(items) under the lock and returns its result.
  template <typename F>
  decltype(auto) with_lock(F&& fn) {
    std::lock_guard lock(mutex_);
    if (broken_) {
      throw std::logic_error("resident placement template " + std::string(name_) +
                             " list is unusable: an earlier operation failed while holding its lock");
    }
    try {
      return std::forward<F>(fn)(items_);
    } catch (...) {
      broken_ = true;
      throw;
    }
  }

  std::vector<Decision> copy() {
    return with_lock([](const std::vector<Decision>& items) { return items; });
  }
  void replace(std::vector<Decision> decisions) {
    with_lock([&](std::vector<Decision>& items) { items = std::move(decisions); });
  }

 private:
  const char* name_;
  std::mutex mutex_;
  std::vector<Decision> items_;
  bool broken_ = false;
};

// Internal access to a template's lists (sessions, optimisers, tests).
struct TemplateAccess {
  static DecisionList<ResidentPlacementDecision>& gemm(const ResidentPlacementTemplate& t) {
    return *t.gemm_;
  }
  static DecisionList<ResidentOwnerDecision>& owners(const ResidentPlacementTemplate& t) {
    return *t.owners_;
  }
};

}  // namespace ipu_compiler::detail
