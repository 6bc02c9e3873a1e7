// The placement state across attempts, object sizes, reading placements back
// and the set-immediate patch.
#include "ipu_runtime/packager/executable_placement.hpp"

#include <algorithm>
#include <limits>

#include "ipu_common/log.hpp"
#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime {
namespace {

constexpr std::string_view kTarget = "ipu_runtime";

bool same_object_counts(const GeneratedRequirements& a, const GeneratedRequirements& b) {
  // Only the tile count and each tile's object count are compared, never the sizes themselves.
  return std::ranges::equal(a, b, [](const auto& x, const auto& y) { return x.size() == y.size(); });
}

}  // namespace

GeneratedRequirements ExecutablePlacementState::update_generated_requirements(
    const GeneratedRequirements& sizes) {
  // The first call simply adopts the sizes.
  if (requirements.empty()) {
    requirements = sizes;
    return requirements;
  }
  if (requirements.size() != sizes.size()) fail("generated tile count changed across graph relayout");
  // When the object counts match, each requirement becomes the larger of the old and new size, so
  // requirements only grow across relayouts.
  if (same_object_counts(requirements, sizes)) {
    for (std::size_t t = 0; t < sizes.size(); ++t) {
      for (std::size_t o = 0; o < sizes[t].size(); ++o)
        requirements[t][o] = std::max(requirements[t][o], sizes[t][o]);
    }
    return requirements;
  }
  // A change in any tile's object count replaces the requirements and drops the stored placements.
  ipu_common::log::info(kTarget, "invalidating executable placement after generated object topology changed");
  requirements = sizes;
  placements.reset();
  return requirements;
}

std::vector<std::uint32_t> generated_object_sizes_with_host_pool(
    const static_codegen::GeneratedProgram& program, std::span<const AddressRange> host_objects) {
  std::vector<std::uint32_t> sizes;
  for (const static_codegen::CodeObject& object : program.objects)
    sizes.push_back(narrow<std::uint32_t>(object.end - object.start));
  std::uint64_t pool = 0;
  for (const AddressRange& range : host_objects) {
    // Host objects are packed one after another, each start rounded up to kCodeObjectAlignment;
    // the total is added as one extra size only when it is non-zero.
    pool = (pool + kCodeObjectAlignment - 1) & ~std::uint64_t{kCodeObjectAlignment - 1};
    pool += range.size();
    if (pool > std::numeric_limits<std::uint32_t>::max()) fail("host executable-object pool size overflow");
  }
  if (pool != 0) sizes.push_back(static_cast<std::uint32_t>(pool));
  return sizes;
}

AddressRanges generated_code_placements(std::size_t objects, std::span<const AddressRange> ranges) {
  if (ranges.size() < objects) fail("generated placement omits control-code objects");
  // The first `objects` ranges are the code objects; any range after them is the host pool.
  return AddressRanges(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(objects));
}

std::uint32_t generated_code_entry(const static_codegen::GeneratedProgram& program,
                                   const ExecutablePlacement& placement) {
  const AddressRanges code = generated_code_placements(program.objects.size(), placement.generated);
  if (code.empty()) fail("generated program has no entry object");
  // The entry address is the start of the first code object.
  return code.front().start;
}

std::optional<AddressRange> generated_host_pool(const static_codegen::GeneratedProgram& program,
                                                const ExecutablePlacement& placement) {
  const std::size_t objects = program.objects.size();
  const std::size_t ranges = placement.generated.size();
  // No extra range means no host pool; exactly one extra range is the pool, and any other count
  // fails.
  if (ranges == objects) return std::nullopt;
  if (ranges == objects + 1) return placement.generated.back();
  fail("generated placement has an invalid host-object pool");
}

void patch_setzi_immediate(std::span<std::uint8_t> code, std::size_t offset, std::uint32_t value) {
  // Checking `code.size() - offset < 4` only after `offset > code.size()` keeps the subtraction
  // from wrapping.
  if (value > kSetziImmediateLimit || offset > code.size() || code.size() - offset < 4)
    fail("setzi patch is outside its encoding range");
  std::uint32_t word = 0;
  // The four bytes are read as a little-endian word; the top 12 bits are kept and the low 20 bits
  // are replaced by the value, then the word is written back in the same byte order.
  for (std::size_t i = 0; i < 4; ++i) word |= std::uint32_t{code[offset + i]} << (8 * i);
  word = (word & 0xfff00000u) | value;
  for (std::size_t i = 0; i < 4; ++i) code[offset + i] = static_cast<std::uint8_t>(word >> (8 * i));
}

}  // namespace ipu_runtime
