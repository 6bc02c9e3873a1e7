#include "stand_in_sdk/stand_in_objects.hpp"

#include <elf.h>

#include <algorithm>

#include "ipu_elf/object_writer.hpp"
#include "stand_in_sdk/entry_marker.hpp"

namespace stand_in_sdk {
namespace {

constexpr std::uint32_t kSetziOpcode = 0x19000000;
constexpr std::uint32_t kBranchToM0 = 0x43000000;  // br $m0
constexpr std::string_view kCompleteRoutine = "veltra_static_complete";
// The patch sites inside veltra_static_start (all but the completion
// address, which sits in veltra_static_complete).
constexpr std::size_t kStartPatchSites = kStaticRuntimePatchSites.size() - 1;
// The register each patch site sets, in kStaticRuntimePatchSites order.
constexpr std::array<std::uint32_t, kStaticRuntimePatchSites.size()> kPatchRegisters = {1, 2, 3, 4,
                                                                                        5, 6, 0, 0};
constexpr std::array<std::uint32_t, 2> kCompleteBody = {kSetziOpcode, kBranchToM0};
static_assert(kStaticRuntimePatchSites[kStartPatchSites - 1] == "veltra_static_program_address");

std::uint32_t routine_size(std::string_view name) {
  return std::max<std::uint32_t>(entry_marker_size(name) + 4, 96);
}

void put_word(std::vector<std::uint8_t>& bytes, std::uint32_t word);

// The entry marker of `name`, then `body`, zero padded to at least
// routine_size(name) bytes.
std::vector<std::uint8_t> entry_with_body(std::string_view name, std::span<const std::uint32_t> body) {
  const std::uint32_t marker = entry_marker_size(name);
  std::vector<std::uint8_t> code = marked_entry_code(name, marker + 4);
  code.resize(marker);
  for (std::uint32_t word : body) put_word(code, word);
  code.resize(std::max<std::size_t>(code.size() + 4, routine_size(name)), 0);
  return code;
}

ipu_elf::SectionSpec text_section(std::string_view name, std::vector<std::uint8_t> code) {
  return ipu_elf::SectionSpec{.name = ".text." + std::string(name),
                              .type = SHT_PROGBITS,
                              .flags = SHF_ALLOC | SHF_EXECINSTR,
                              .contents = std::move(code),
                              .addralign = 4};
}

ipu_elf::SymbolSpec file_symbol(std::string_view name) {
  return ipu_elf::SymbolSpec{
      .name = std::string(name), .type = STT_FILE, .binding = STB_LOCAL, .special_index = SHN_ABS};
}

ipu_elf::SymbolSpec function(std::string_view name, std::uint32_t section, std::uint32_t value,
                             std::uint32_t size, std::uint8_t type = STT_FUNC) {
  return ipu_elf::SymbolSpec{
      .name = std::string(name), .section = section, .value = value, .size = size, .type = type};
}

void put_word(std::vector<std::uint8_t>& bytes, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

}  // namespace

std::vector<std::uint8_t> marked_code_object(std::string_view file_name,
                                             std::span<const CodeSymbol> entries) {
  ipu_elf::ObjectWriter writer;
  std::vector<std::uint32_t> sections;
  for (const CodeSymbol& entry : entries)
    sections.push_back(
        writer.add_section(text_section(entry.name, marked_entry_code(entry.name, entry.size))));
  writer.add_symbol(file_symbol(file_name));
  for (std::size_t i = 0; i < entries.size(); ++i)
    writer.add_symbol(function(entries[i].name, sections[i], 0, entries[i].size));
  return writer.write();
}

std::vector<std::uint8_t> static_runtime_object() {
  ipu_elf::ObjectWriter writer;
  // veltra_static_start: marker, the six register patch sites, then the
  // program address site "setzi $m0, 0" and "br $m0" (the card jumps there).
  std::vector<std::uint32_t> start_body;
  for (std::size_t i = 0; i < kStartPatchSites; ++i)
    start_body.push_back(kSetziOpcode | (kPatchRegisters[i] << 20));
  start_body.push_back(kBranchToM0);
  const std::vector<std::uint8_t> start = entry_with_body(kStaticRuntimeEntry, start_body);
  const auto start_size = static_cast<std::uint32_t>(start.size());
  const std::uint32_t start_section = writer.add_section(text_section(kStaticRuntimeEntry, start));
  std::vector<std::uint32_t> routine_sections;
  std::vector<std::uint32_t> routine_sizes;
  for (std::string_view routine : kStaticRuntimeRoutines) {
    // veltra_static_complete: its marker, then "setzi $m0, 0" (the completion
    // address site) and "br $m0".
    std::vector<std::uint8_t> code = routine == kCompleteRoutine
                                         ? entry_with_body(routine, kCompleteBody)
                                         : marked_entry_code(routine, routine_size(routine));
    routine_sizes.push_back(static_cast<std::uint32_t>(code.size()));
    routine_sections.push_back(writer.add_section(text_section(routine, std::move(code))));
  }

  writer.add_symbol(file_symbol("static_runtime.S"));
  writer.add_symbol(function(kStaticRuntimeEntry, start_section, 0, start_size));
  const std::uint32_t marker = entry_marker_size(kStaticRuntimeEntry);
  for (std::size_t i = 0; i < kStartPatchSites; ++i)
    writer.add_symbol(function(kStaticRuntimePatchSites[i], start_section,
                               marker + 4 * static_cast<std::uint32_t>(i), 4, STT_NOTYPE));
  const auto complete_index = static_cast<std::uint32_t>(
      std::find(kStaticRuntimeRoutines.begin(), kStaticRuntimeRoutines.end(), kCompleteRoutine) -
      kStaticRuntimeRoutines.begin());
  writer.add_symbol(function(kStaticRuntimePatchSites[kStartPatchSites], routine_sections[complete_index],
                             entry_marker_size(kCompleteRoutine), 4, STT_NOTYPE));
  for (std::size_t i = 0; i < kStaticRuntimeRoutines.size(); ++i)
    writer.add_symbol(function(kStaticRuntimeRoutines[i], routine_sections[i], 0, routine_sizes[i]));
  return writer.write();
}

std::uint32_t stand_in_kernel_size(std::string_view kernel) {
  std::uint32_t hash = 2166136261u;
  for (char c : kernel) hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
  const std::string symbol = "veltra_" + std::string(kernel);
  return std::max<std::uint32_t>(128 + 32 * (hash % 6), entry_marker_size(symbol) + 4);
}

std::vector<std::vector<std::uint8_t>> kernel_objects(std::span<const std::string> kernels) {
  std::vector<std::vector<std::uint8_t>> objects;
  for (const std::string& kernel : kernels) {
    const CodeSymbol entry{"veltra_" + kernel, stand_in_kernel_size(kernel)};
    objects.push_back(marked_code_object(kernel + ".S", std::span(&entry, 1)));
  }
  return objects;
}

}  // namespace stand_in_sdk
