/*
 * Patches one segment of words in machine memory by the patch stream that register 3 points at,
 * then moves register 3 past the words the patch consumed. Register 7 picks segment 0 or 1, and
 * register 11 points at a table that holds both segments' base addresses followed by both lengths.
 * The stream's size is worked out from its own header, mask and type words before it is applied.
 */
#include "ipu_runtime/supervisor/template_patch_routine.hpp"

#include <bit>
#include <vector>

#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/template_patch_stream.hpp"

namespace ipu_runtime::supervisor {
namespace {

// Words of the stream at `address`, read as far as its header, masks and
// type words say it reaches.
std::vector<std::uint32_t> read_stream(SupervisorMachine& m, std::uint32_t address) {
  std::vector<std::uint32_t> stream{m.load(address)};
  // The high 16 bits of the header count the mask words. A zero header or a zero group count ends
  // the stream at one word.
  const std::uint32_t groups = stream[0] >> 16;
  if (stream[0] == 0 || groups == 0) return stream;
  std::uint32_t changes = 0;
  for (std::uint32_t g = 0; g < groups; ++g) {
    stream.push_back(m.load(address + 4 * static_cast<std::uint32_t>(stream.size())));
    changes += static_cast<std::uint32_t>(std::popcount(stream.back()));
  }
  std::uint32_t narrow = 0;
  for (std::uint32_t t = 0; t < (changes + 31) / 32; ++t) {
    stream.push_back(m.load(address + 4 * static_cast<std::uint32_t>(stream.size())));
    narrow += static_cast<std::uint32_t>(std::popcount(stream.back()));
  }
  // Set type bits mark values packed two to a word, rounded up; every other change takes a word of
  // its own. For 5 changes with 3 set type bits, that is 2 + 2 value words.
  const std::uint32_t rest = (narrow + 1) / 2 + (changes - narrow);
  for (std::uint32_t k = 0; k < rest; ++k)
    stream.push_back(m.load(address + 4 * static_cast<std::uint32_t>(stream.size())));
  return stream;
}

}  // namespace

void run_template_patch(SupervisorMachine& m, SupervisorContext& c) {
  auto& regs = c.registers;
  const std::uint32_t segment = regs[7];
  if (segment > 1) fail("template patch with segment flag {}", segment);
  const std::uint32_t base = m.load(regs[11] + 4 * segment);
  const std::uint32_t length = m.load(regs[11] + 4 * (2 + segment));
  std::vector<std::uint32_t> words(length);
  for (std::uint32_t i = 0; i < length; ++i) words[i] = m.load(base + 4 * i);
  const std::vector<std::uint32_t> stream = read_stream(m, regs[3]);
  const std::size_t used = static_codegen::apply_template_patch_stream(stream, words);
  for (std::uint32_t i = 0; i < length; ++i) m.store(base + 4 * i, words[i]);
  // Moves by the word count that apply_template_patch_stream reports as used, not by the size read
  // here.
  regs[3] += 4 * static_cast<std::uint32_t>(used);
}

}  // namespace ipu_runtime::supervisor
