// The linked symbol table and the relocation pass of a link.
#include <limits>
#include <optional>

#include "ipu_common/checked.hpp"
#include "ipu_elf/elf_error.hpp"
#include "ipu_elf/relocation.hpp"
#include "link_steps.hpp"

namespace ipu_elf::detail {

namespace {

constexpr std::uint64_t kAddressLimit = 0xFFFFFFFF;

// The value of one symbol in the table, or nothing when it does not enter it.
std::optional<std::uint32_t> linked_value(const Symbol& symbol, std::uint64_t object, const Layout& layout) {
  if (symbol.absolute()) {
    if (symbol.local()) return std::nullopt;
    if (symbol.value > kAddressLimit) fail_link("absolute symbol value overflow");
    return static_cast<std::uint32_t>(symbol.value);
  }
  if (!symbol.in_section()) return std::nullopt;
  const PlacedSection* placed = layout.find(object, symbol.section);
  if (placed == nullptr) return std::nullopt;  // its section was dropped, and the symbol with it
  if (symbol.value > kAddressLimit) fail_link("symbol address overflow");
  const std::uint64_t value = placed->address + symbol.value;  // both below 2^32: no 64-bit wrap
  if (value > kAddressLimit) fail_link("symbol address overflow");
  return static_cast<std::uint32_t>(value);
}

// S: what the entry's target resolves to, before the addend.
std::uint64_t target_value(const ParsedObject& object, std::uint64_t o, const Relocation& entry,
                           const Layout& layout, const std::map<std::string, std::uint32_t>& symbols) {
  const RelocationTarget target = relocation_target(object, entry);
  switch (target.kind) {
    case RelocationTarget::Kind::None:
      fail_link("unsupported relocation target {}", "Absolute");
    case RelocationTarget::Kind::Section:
      return layout.at(o, target.section).address;
    case RelocationTarget::Kind::Symbol:
      break;
  }
  const Symbol& symbol = *target.symbol;
  if (symbol.undefined()) {
    if (!symbol.name) fail_object("cannot read the name of symbol {}", symbol.index);
    const auto found = symbols.find(*symbol.name);
    if (found == symbols.end()) fail_link("undefined symbol {}", *symbol.name);
    return found->second;
  }
  if (symbol.absolute()) return symbol.value;
  if (symbol.in_section()) {
    const std::uint64_t address = layout.at(o, symbol.section).address;
    const auto value = ipu_common::checked_add(address, symbol.value);
    if (!value) fail_link("relocation value overflow");
    return *value;
  }
  fail_link("relocation symbol has no section");
}

// V = S + addend as a signed 64-bit sum, which must not be negative.
std::uint64_t relocation_value(std::uint64_t target, std::int64_t addend) {
  std::int64_t value = 0;
  if (target > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      __builtin_add_overflow(static_cast<std::int64_t>(target), addend, &value)) {
    fail_link("relocation value overflow");
  }
  if (value < 0) fail_link("negative relocation value");
  return static_cast<std::uint64_t>(value);
}

}  // namespace

std::map<std::string, std::uint32_t> linked_symbols(Objects objects, const Layout& layout,
                                                    const std::map<std::string, std::uint32_t>& extra) {
  std::map<std::string, std::uint32_t> symbols;
  for (std::uint64_t o = 0; o < objects.size(); ++o) {
    for (const Symbol& symbol : objects[o]->symbols()) {
      if (!(symbol.definition() || symbol.absolute()) || !symbol.name || symbol.name->empty()) continue;
      const auto value = linked_value(symbol, o, layout);
      if (!value) continue;
      if (!symbols.try_emplace(*symbol.name, *value).second) fail_link("duplicate symbol {}", *symbol.name);
    }
  }
  for (const auto& [name, value] : extra) symbols.insert_or_assign(name, value);
  return symbols;
}

void relocate(Objects objects, const Layout& layout, const std::map<std::string, std::uint32_t>& symbols,
              std::span<std::uint8_t> image, std::uint32_t relocation_base) {
  // A symbol resolves to the same value every time: each object's targets are
  // resolved once, by symbol index (entry 0, no target, is never stored).
  constexpr std::uint64_t kUnresolved = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> resolved;
  std::uint64_t resolved_object = kUnresolved;
  // The placed list follows object order and section-header order.
  for (const PlacedSection& placed : layout.placed) {
    const ParsedObject& object = *objects[placed.object];
    if (resolved_object != placed.object) {
      resolved.assign(object.symbols().size(), kUnresolved);
      resolved_object = placed.object;
    }
    for (const Relocation& entry : object.relocations(static_cast<std::uint32_t>(placed.section))) {
      const bool cached =
          entry.symbol != 0 && entry.symbol < resolved.size() && resolved[entry.symbol] != kUnresolved;
      const std::uint64_t target =
          cached ? resolved[entry.symbol] : target_value(object, placed.object, entry, layout, symbols);
      if (entry.symbol != 0) resolved[entry.symbol] = target;  // target_value checked the index
      const std::uint64_t value = relocation_value(target, entry.addend);
      const auto field = ipu_common::checked_add(entry.offset, placed.offset);
      if (!field) fail_link("relocation offset overflow");
      apply_relocation(image, *field, entry.type, value, relocation_base);
    }
  }
}

}  // namespace ipu_elf::detail
