#include "stand_in_sdk/stand_in_objects.hpp"

#include <elf.h>

#include <algorithm>
#include <stdexcept>

#include "ipu_elf/object_writer.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"
#include "stand_in_sdk/entry_marker.hpp"

namespace stand_in_sdk {
namespace {

namespace codegen = ipu_runtime::static_codegen;

constexpr std::string_view kCompleteRoutine = "veltra_static_complete";
// The patch sites inside veltra_static_start (all but the completion
// address, which sits in veltra_static_complete).
constexpr std::size_t kStartPatchSites = kStaticRuntimePatchSites.size() - 1;
// The register each patch site sets, in kStaticRuntimePatchSites order.
constexpr std::array<std::uint8_t, kStaticRuntimePatchSites.size()> kPatchRegisters = {1, 2, 3, 4, 5, 6, 0, 0};
// The link register each routine returns through, in kStaticRuntimeRoutines
// order (veltra_static_complete jumps to $m0 instead).
constexpr std::array<std::uint8_t, kStaticRuntimeRoutines.size()> kRoutineLinks = {
    codegen::kBarrierLink, codegen::kRoutineLink, codegen::kRoutineLink, codegen::kRoutineLink,
    codegen::kRoutineLink, codegen::kKernelLink,  codegen::kKernelLink,  0};
// These checks tie the index arithmetic to the name tables: the last start site must be the
// program address and the last routine the completion routine, because both are built outside the
// loops.
static_assert(kStaticRuntimePatchSites[kStartPatchSites - 1] == "veltra_static_program_address");
static_assert(kStaticRuntimeRoutines.back() == kCompleteRoutine);

ipu_elf::SectionSpec text_section(std::string_view name, std::vector<std::uint8_t> code) {
  // Allocated, executable code with four-byte alignment, in a section named ".text." plus the
  // entry name.
  return ipu_elf::SectionSpec{.name = ".text." + std::string(name),
                              .type = SHT_PROGBITS,
                              .flags = SHF_ALLOC | SHF_EXECINSTR,
                              .contents = std::move(code),
                              .addralign = 4};
}

ipu_elf::SymbolSpec file_symbol(std::string_view name) {
  // A local STT_FILE symbol naming the source file, absolute rather than tied to a section.
  return ipu_elf::SymbolSpec{
      .name = std::string(name), .type = STT_FILE, .binding = STB_LOCAL, .special_index = SHN_ABS};
}

ipu_elf::SymbolSpec function(std::string_view name, std::uint32_t section, std::uint32_t value,
                             std::uint32_t size, std::uint8_t type = STT_FUNC) {
  return ipu_elf::SymbolSpec{
      .name = std::string(name), .section = section, .value = value, .size = size, .type = type};
}

// A routine of the static runtime with its size: at least 96 bytes.
CodeSymbol runtime_routine(std::string_view name, std::vector<std::uint32_t> words, std::vector<PatchSite> sites) {
  CodeSymbol entry{std::string(name), 0, std::move(words), std::move(sites)};
  // The 96-byte floor applies only when the marker and words need less; a larger minimum wins.
  entry.size = std::max<std::uint32_t>(entry_minimum_size(entry), 96);
  return entry;
}

}  // namespace

std::uint32_t entry_minimum_size(const CodeSymbol& entry, std::span<const EntryDefinition> definitions) {
  // The marker, four bytes per code word and four more: with a 20-byte marker and two words this
  // gives 20 + 8 + 4 = 32.
  return entry_marker_size(entry.name, definitions) + 4 * static_cast<std::uint32_t>(entry.words.size()) + 4;
}

std::vector<std::uint8_t> entry_code(const CodeSymbol& entry, std::span<const EntryDefinition> definitions) {
  const std::uint32_t minimum = entry_minimum_size(entry, definitions);
  // A size too small for the marker and words is refused before any byte is written.
  if (entry.size < minimum)
    throw std::runtime_error("entry of " + std::to_string(entry.size) + " bytes cannot hold the marker and the " +
                             std::to_string(entry.words.size()) + " code words of " + entry.name);
  std::vector<std::uint8_t> code = marked_entry_code(entry.name, entry.size, definitions);
  std::size_t offset = entry_marker_size(entry.name, definitions);
  for (std::uint32_t word : entry.words) {
    // Least significant byte first, so 0x12345678 is written as 78 56 34 12.
    for (int i = 0; i < 4; ++i) code[offset++] = static_cast<std::uint8_t>(word >> (8 * i));
  }
  return code;
}

std::vector<std::uint8_t> marked_code_object(std::string_view file_name, std::span<const CodeSymbol> entries,
                                             std::span<const EntryDefinition> definitions) {
  // The static runtime is one section in its source, and the packager
  // patches its sites in the section of veltra_static_start: its entries lie
  // one after another in that section. Every other entry gets its own.
  const bool one_section = std::ranges::any_of(
      entries, [](const CodeSymbol& entry) { return entry.name == kStaticRuntimeEntry; });
  ipu_elf::ObjectWriter writer;
  std::vector<std::uint32_t> sections;
  std::vector<std::uint32_t> offsets;
  if (one_section) {
    std::vector<std::uint8_t> code;
    for (const CodeSymbol& entry : entries) {
      // Offsets add up over the joined code: entries of 96 and 128 bytes start at 0 and 96.
      offsets.push_back(static_cast<std::uint32_t>(code.size()));
      const auto bytes = entry_code(entry, definitions);
      code.insert(code.end(), bytes.begin(), bytes.end());
    }
    const std::uint32_t section = writer.add_section(text_section(kStaticRuntimeEntry, std::move(code)));
    // Every entry refers to the one section index.
    sections.assign(entries.size(), section);
  } else {
    for (const CodeSymbol& entry : entries) {
      sections.push_back(writer.add_section(text_section(entry.name, entry_code(entry, definitions))));
      offsets.push_back(0);
    }
  }
  writer.add_symbol(file_symbol(file_name));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const CodeSymbol& entry = entries[i];
    writer.add_symbol(function(entry.name, sections[i], offsets[i], entry.size));
    const std::uint32_t marker = entry_marker_size(entry.name, definitions);
    for (const PatchSite& site : entry.sites) {
      // A site must index one of its own entry's words.
      if (site.word >= entry.words.size())
        throw std::runtime_error("patch site " + site.name + " lies past the code words of " + entry.name);
      // A site lies at the entry offset plus the marker plus four bytes per earlier word: word 2
      // of an entry at 96 with a 16-byte marker lands at 120.
      writer.add_symbol(function(site.name, sections[i], offsets[i] + marker + 4 * site.word, 4, STT_NOTYPE));
    }
  }
  return writer.write();
}

std::vector<CodeSymbol> static_runtime_entries() {
  // veltra_static_start: marker, the six register patch sites, then the
  // program address site "setzi $m0, 0" and "br $m0" (the card jumps there).
  std::vector<std::uint32_t> start_words;
  std::vector<PatchSite> start_sites;
  // Site i is word i, a short setzi of kPatchRegisters[i] with value 0. The last start site sets
  // register 0, and the br after the sites jumps through it.
  for (std::size_t i = 0; i < kStartPatchSites; ++i) {
    start_sites.push_back({std::string(kStaticRuntimePatchSites[i]), static_cast<std::uint32_t>(i)});
    start_words.push_back(codegen::encode_short_setzi(kPatchRegisters[i], 0));
  }
  start_words.push_back(codegen::encode_br(0));
  std::vector<CodeSymbol> entries{runtime_routine(kStaticRuntimeEntry, start_words, start_sites)};
  // Every routine but the completion routine is one br through its link from kRoutineLinks, so the
  // last link is never read.
  for (std::size_t i = 0; i + 1 < kStaticRuntimeRoutines.size(); ++i)
    entries.push_back(runtime_routine(kStaticRuntimeRoutines[i], {codegen::encode_br(kRoutineLinks[i])}, {}));
  // veltra_static_complete: its marker, then "setzi $m0, 0" (the completion
  // address site) and "br $m0".
  entries.push_back(runtime_routine(kCompleteRoutine, {codegen::encode_short_setzi(0, 0), codegen::encode_br(0)},
                                    {{std::string(kStaticRuntimePatchSites.back()), 0}}));
  return entries;
}

std::vector<std::uint8_t> static_runtime_object() {
  return marked_code_object("static_runtime.S", static_runtime_entries());
}

std::uint32_t stand_in_kernel_size(std::string_view kernel) {
  // A 32-bit FNV-1a hash of the name picks one of six sizes, from 128 to 288 bytes in steps of 32;
  // a remainder of 2 gives 192. The size is raised if needed to the marker plus four bytes, so
  // entry_code accepts an entry without words.
  std::uint32_t hash = 2166136261u;
  for (char c : kernel) hash = (hash ^ static_cast<std::uint8_t>(c)) * 16777619u;
  const std::string symbol = "veltra_" + std::string(kernel);
  return std::max<std::uint32_t>(128 + 32 * (hash % 6), entry_marker_size(symbol) + 4);
}

std::vector<std::vector<std::uint8_t>> kernel_objects(std::span<const std::string> kernels) {
  std::vector<std::vector<std::uint8_t>> objects;
  for (const std::string& kernel : kernels) {
    // The entry has a name and a size but no words or sites, so its code holds only the marker.
    const CodeSymbol entry{"veltra_" + kernel, stand_in_kernel_size(kernel)};
    objects.push_back(marked_code_object(kernel + ".S", std::span(&entry, 1)));
  }
  return objects;
}

}  // namespace stand_in_sdk
