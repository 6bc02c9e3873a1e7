// Which sections a link keeps: the non-local definitions, the roots (the entry
// and the retained symbols) and reachability over relocation entries.
#include <utility>

#include "ipu_elf/elf_error.hpp"
#include "link_steps.hpp"

namespace ipu_elf::detail {

RelocationTarget relocation_target(const ParsedObject& object, const Relocation& entry) {
  if (entry.symbol == 0) return {};
  const Symbol& symbol = object.symbol(entry.symbol);
  if (symbol.type == STT_SECTION && symbol.in_section()) {
    return {.kind = RelocationTarget::Kind::Section, .section = symbol.section};
  }
  return {.kind = RelocationTarget::Kind::Symbol, .symbol = &symbol};
}

DefinedSymbols defined_symbols(Objects objects) {
  DefinedSymbols defined;
  for (std::uint64_t o = 0; o < objects.size(); ++o) {
    for (const Symbol& symbol : objects[o]->symbols()) {
      if (!symbol.definition() || symbol.local() || !symbol.name || !symbol.in_section()) continue;
      const bool inserted = defined.try_emplace(*symbol.name, SectionKey{o, symbol.section}).second;
      if (!inserted) fail_link("duplicate symbol {}", *symbol.name);
    }
  }
  return defined;
}

namespace {

// The entry followed by the retained names, each looked up as a definition.
std::vector<SectionKey> roots(const DefinedSymbols& defined, const LinkOptions& options) {
  std::vector<SectionKey> work;
  work.reserve(options.retained.size() + 1);
  auto add = [&](const std::string& name) {
    const auto found = defined.find(name);
    if (found == defined.end()) fail_link("missing retained symbol {}", name);
    work.push_back(found->second);
  };
  add(options.entry);
  for (const auto& name : options.retained) add(name);
  return work;
}

// Pushes the section that one relocation entry of `object` leads to, if any.
// A symbol leads to the same section every time, so each symbol of an object
// is followed once (`followed`, by symbol index).
void follow(const ParsedObject& object, std::uint64_t o, const Relocation& entry,
            const DefinedSymbols& defined, std::vector<bool>& followed, std::vector<SectionKey>& work) {
  const RelocationTarget target = relocation_target(object, entry);
  switch (target.kind) {
    case RelocationTarget::Kind::None:
      return;
    case RelocationTarget::Kind::Section:
      work.push_back({o, target.section});
      return;
    case RelocationTarget::Kind::Symbol:
      break;
  }
  const Symbol& symbol = *target.symbol;
  if (followed[symbol.index]) return;
  followed[symbol.index] = true;
  if (symbol.in_section()) {
    work.push_back({o, symbol.section});
    return;
  }
  if (!symbol.name) fail_object("cannot read the name of symbol {}", symbol.index);
  // A name no object defines is resolved or refused when relocating.
  const auto found = defined.find(*symbol.name);
  if (found != defined.end()) work.push_back(found->second);
}

}  // namespace

SectionFlags reachable_sections(Objects objects, const DefinedSymbols& defined, const LinkOptions& options) {
  std::vector<SectionKey> work = roots(defined, options);
  SectionFlags reached(objects.size());
  SectionFlags followed(objects.size());
  for (std::uint64_t o = 0; o < objects.size(); ++o) {
    reached[o].resize(objects[o]->sections().size());
    followed[o].resize(objects[o]->symbols().size());
  }
  while (!work.empty()) {
    const SectionKey key = work.back();
    work.pop_back();
    const ParsedObject& object = *objects[key.object];
    if (key.section >= reached[key.object].size()) fail_object("section index {} out of range", key.section);
    if (reached[key.object][key.section]) continue;
    reached[key.object][key.section] = true;
    for (const Relocation& entry : object.relocations(key.section)) {
      follow(object, key.object, entry, defined, followed[key.object], work);
    }
  }
  return reached;
}

}  // namespace ipu_elf::detail
