// Shared pieces of the row-wise planners' kernel commands: one specialisation
// key per (rows, columns) shape or per value list within a call, and the
// metadata entries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "ipu_compiler/core/specialization_key.hpp"

namespace ipu_compiler::rowwise::detail {

// Hands out one shared key per list of specialisation values.
class ValueKeys {
 public:
  ValueKeys(std::string kernel, std::string family, std::uint32_t alignment)
      : kernel_(std::move(kernel)), family_(std::move(family)), alignment_(alignment) {}

  SpecializationKeyPtr get(std::vector<std::uint64_t> values) {
    SpecializationKeyPtr& key = keys_[values];
    if (!key) {
      key = make_specialization_key(SpecializationKey{
          .values = std::move(values),
          .kernel = kernel_,
          .family = family_,
          .abi = std::nullopt,
          .alignment = alignment_,
          .worker_count = 6,
      });
    }
    return key;
  }

 private:
  std::string kernel_;
  std::string family_;
  std::uint32_t alignment_;
  std::map<std::vector<std::uint64_t>, SpecializationKeyPtr> keys_;
};

// Hands out one shared key per shard shape, so commands of equal shape share
// their key.
class ShapeKeys {
 public:
  ShapeKeys(std::string kernel, std::string family, std::uint32_t alignment)
      : keys_(std::move(kernel), std::move(family), alignment) {}

  SpecializationKeyPtr get(std::uint16_t rows, std::uint16_t columns) { return keys_.get({rows, columns}); }

 private:
  ValueKeys keys_;
};

inline std::map<std::string, std::string> shard_metadata(std::string label, std::uint16_t row_start,
                                                         std::uint16_t rows, std::uint16_t columns) {
  return {{"label", std::move(label)},
          {"row_start", fmt::format("{}", row_start)},
          {"rows", fmt::format("{}", rows)},
          {"columns", fmt::format("{}", columns)}};
}

}  // namespace ipu_compiler::rowwise::detail
