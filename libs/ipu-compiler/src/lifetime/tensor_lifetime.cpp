/*
 * Adjusts the live ranges of tensors' allocation records in a schedule. It can end them at the
 * current phase count, reopen them to the open end, or mark home allocations resident. Each entry
 * point collapses the requested tensors into a hash set and returns early when the request is
 * empty. It fails, before any record changes, when a requested tensor matches no looked-up record.
 */
#include "ipu_compiler/lifetime/tensor_lifetime.hpp"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "lifetime/model_access.hpp"

namespace ipu_compiler::rowwise {

namespace {

using TensorSet = absl::flat_hash_set<TensorId>;

// Duplicate identifiers in the span collapse here, which lets require_known compare set sizes.
TensorSet gather(std::span<const TensorId> tensors) { return TensorSet(tensors.begin(), tensors.end()); }

// Fails with "<verb> unknown tensor {}" naming a requested tensor that none of
// the given records belongs to.
void require_known(const AllocationStore& store, const std::vector<std::size_t>& indices,
                   const TensorSet& requested, const char* verb) {
  const auto& records = store.records();
  TensorSet known;
  for (std::size_t i : indices) known.insert(records[i].tensor);
  // Equal sizes are taken to mean every requested tensor matched at least one record.
  if (known.size() == requested.size()) return;
  // Name the smallest missing identifier, so the message does not depend on
  // hash order.
  bool found = false;
  TensorId missing{};
  for (const TensorId& tensor : requested) {
    if (known.contains(tensor)) continue;
    // Keeps the minimum over all missing tensors: with 7 and 3 both missing, the message names 3
    // whatever the iteration order.
    if (!found || tensor < missing) missing = tensor;
    found = true;
  }
  fail_graph("cannot {} unknown tensor {}", verb, missing);
}

}  // namespace

void end_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
  // The phase count becomes the new live_until of each record that gets ended.
  const std::uint64_t now = schedule.phases.size();
  AllocationStore& store = schedule.allocations;
  const TensorSet requested = gather(tensors);
  if (requested.empty()) return;
  require_known(store, store.indices_for_tensors(requested), requested, "end");

  // Aliases link tensors both ways: ending an alias ends its source and,
  // through it, every other alias of the source.
  const auto& records = store.records();
  const TensorSet closed = store.alias_closure(requested);

  std::vector<std::size_t> selected;
  for (std::size_t i : store.indices_for_tensors(closed)) {
    const AllocationRecord& record = records[i];
    // Only home records that are still open-ended are closed; records that already have a finite
    // end keep it.
    if (record.kind.is_any_home() && record.has_open_end()) {
      selected.push_back(i);
    }
  }
  std::sort(selected.begin(), selected.end());
  for (std::size_t i : selected) {
    // A record starting at or after now would get an empty or inverted range. The whole call fails
    // before set_live_until changes anything.
    if (records[i].live_from >= now) {
      fail_graph("tensor cannot end before an alias becomes live");
    }
  }
  if (!selected.empty()) store.set_live_until(selected, now);
}

void retain_tensor_lifetimes(Schedule& schedule, std::span<const TensorId> tensors) {
  AllocationStore& store = schedule.allocations;
  const TensorSet requested = gather(tensors);
  if (requested.empty()) return;
  std::vector<std::size_t> indices = store.indices_for_tensors(requested);
  require_known(store, indices, requested, "retain");
  // Every record found for the tensors is reopened, whatever its kind.
  if (!indices.empty()) store.set_live_until(indices, kOpenEnd);
}

void make_tensors_resident_since(Schedule& schedule, std::size_t start, std::span<const TensorId> tensors) {
  AllocationStore& store = schedule.allocations;
  const TensorSet requested = gather(tensors);
  // start is bounded by the record count, and start equal to that count is accepted. The check
  // runs even for an empty request.
  if (start > store.records().size()) {
    fail_graph("resident allocation start is out of range");
  }
  if (requested.empty()) return;
  std::vector<std::size_t> indices = store.home_indices_for_tensors_since(requested, start);
  // The failure message uses the verb "retain".
  require_known(store, indices, requested, "retain");
  if (!indices.empty()) store.set_resident(indices);
}

}  // namespace ipu_compiler::rowwise
