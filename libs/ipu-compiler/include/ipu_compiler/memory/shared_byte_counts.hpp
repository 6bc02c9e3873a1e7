// An immutable list of per-tile byte counts shared by reference count. Copies
// share one list; nothing changes it after construction. The memory policy's
// projected resident bytes, a recording session's transient headroom and the
// per-tile weight bytes of a recorded GEMM placement are held this way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace ipu_compiler {

class SharedByteCounts {
 public:
  SharedByteCounts() = default;  // empty
  explicit SharedByteCounts(std::vector<std::uint64_t> values)
      : values_(std::make_shared<const std::vector<std::uint64_t>>(std::move(values))) {}

  std::span<const std::uint64_t> values() const noexcept {
    return values_ ? std::span<const std::uint64_t>(*values_) : std::span<const std::uint64_t>();
  }
  std::size_t size() const noexcept { return values_ ? values_->size() : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::uint64_t operator[](std::size_t i) const noexcept { return (*values_)[i]; }
  auto begin() const noexcept { return values().begin(); }
  auto end() const noexcept { return values().end(); }

  // True when both handles refer to the same stored list.
  bool shares_storage_with(const SharedByteCounts& other) const noexcept {
    return values_ != nullptr && values_ == other.values_;
  }

 private:
  std::shared_ptr<const std::vector<std::uint64_t>> values_;
};

}  // namespace ipu_compiler
