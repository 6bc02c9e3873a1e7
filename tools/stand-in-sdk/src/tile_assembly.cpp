// Entries, patch sites and code words of preprocessed tile assembly.
#include "stand_in_sdk/tile_assembly.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "ipu_runtime/static_codegen/instruction_words.hpp"

namespace stand_in_sdk {
namespace {

namespace codegen = ipu_runtime::static_codegen;

// Globl covers both .globl and .global; Directive is any other line that starts with a dot.
enum class Kind { Label, Globl, Directive, Instruction };

struct Item {
  Kind kind;
  std::string text;
};

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Characters a label may hold: identifier characters plus '.' and '$'.
bool symbol_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '$'; }

// Labels, directives and instructions of the lines, in order.
std::vector<Item> items(const std::vector<std::string>& lines) {
  std::vector<Item> out;
  for (const std::string& line : lines) {
    // Any number of "name:" labels are peeled off the front, so "a: b: br $m0" gives two labels
    // and an instruction. The colon must follow the name directly, and "setzi $m1, 0" stops at the
    // blank.
    std::string_view rest = trim(line);
    while (!rest.empty()) {
      std::size_t end = 0;
      while (end < rest.size() && symbol_char(rest[end])) ++end;
      if (end == 0 || end >= rest.size() || rest[end] != ':') break;
      out.push_back({Kind::Label, std::string(rest.substr(0, end))});
      rest = trim(rest.substr(end + 1));
    }
    if (rest.empty()) continue;
    // Whatever remains is an instruction unless it starts with a dot; the full text is kept either
    // way.
    if (rest.front() != '.') {
      out.push_back({Kind::Instruction, std::string(rest)});
      continue;
    }
    const std::string_view directive = rest.substr(0, rest.find_first_of(" \t"));
    out.push_back({directive == ".globl" || directive == ".global" ? Kind::Globl : Kind::Directive, std::string(rest)});
  }
  return out;
}

std::optional<std::uint8_t> register_operand(std::string_view text) {
  text = trim(text);
  // Accepts "$mN" or "$N" with N in decimal and nothing after it. "$m" alone, "$m1x" or a number
  // the codegen rejects gives no register.
  if (!text.starts_with("$")) return std::nullopt;
  text.remove_prefix(text.starts_with("$m") ? 2 : 1);
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || !codegen::is_register(static_cast<std::uint8_t>(value)) ||
      value >= codegen::kRegisterCount)
    return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<std::uint32_t> number_operand(std::string_view text) {
  text = trim(text);
  // Decimal, or hexadecimal after "0x", so "010" is ten. A sign, trailing text, an empty string or
  // a value past 32 bits gives nothing.
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The mnemonic must be followed by whitespace, so "setzix" does not count.
bool is_setzi(std::string_view line) { return line.starts_with("setzi") && line.size() > 5 && std::isspace(static_cast<unsigned char>(line[5])); }

bool starts_section(std::string_view directive) {
  const std::string_view name = directive.substr(0, directive.find_first_of(" \t"));
  return name == ".section" || name == ".text";
}

// Whether the exported label at `at` is a patch site.
bool patch_site(const std::vector<Item>& all, std::size_t at) {
  // Only .globl items may sit between the label and its instruction. That instruction must be a
  // setzi that assembles, so another label or a directive in between makes the label an entry
  // instead.
  for (std::size_t next = at + 1; next < all.size(); ++next) {
    if (all[next].kind == Kind::Globl) continue;
    return all[next].kind == Kind::Instruction && is_setzi(all[next].text) && assemble_instruction(all[next].text);
  }
  return false;
}

}  // namespace

// Understands only "br REG" and "setzi REG, VALUE" with VALUE at most kMaxShortSetzi: "setzi $m1,
// 0x10" becomes encode_short_setzi(1, 16). Anything else, including a mnemonic with no operands,
// gives nullopt.
std::optional<std::uint32_t> assemble_instruction(std::string_view line) {
  line = trim(line);
  const std::size_t space = line.find_first_of(" \t");
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view mnemonic = line.substr(0, space);
  const std::string_view operands = line.substr(space + 1);
  if (mnemonic == "br") {
    const auto reg = register_operand(operands);
    if (!reg) return std::nullopt;
    return codegen::encode_br(*reg);
  }
  if (mnemonic != "setzi") return std::nullopt;
  const std::size_t comma = operands.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto reg = register_operand(operands.substr(0, comma));
  const auto value = number_operand(operands.substr(comma + 1));
  if (!reg || !value || *value > codegen::kMaxShortSetzi) return std::nullopt;
  return codegen::encode_short_setzi(*reg, *value);
}

std::vector<CodeSymbol> assemble_entries(const std::vector<std::string>& lines,
                                         const std::vector<std::string>& exported) {
  const std::vector<Item> all = items(lines);
  const auto is_exported = [&](const std::string& name) {
    return std::find(exported.begin(), exported.end(), name) != exported.end();
  };
  std::vector<CodeSymbol> entries;
  std::vector<std::string> sites;
  CodeSymbol* current = nullptr;
  // Finds an entry by name or appends an empty one, so a label seen twice resumes adding words to
  // the same entry.
  const auto entry_named = [&](const std::string& name) -> CodeSymbol& {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const CodeSymbol& e) { return e.name == name; });
    if (found != entries.end()) return *found;
    return entries.emplace_back(CodeSymbol{name, 0, {}, {}});
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Item& item = all[i];
    if (item.kind == Kind::Label && is_exported(item.text)) {
      // A label is a patch site when an entry is open, the next instruction is a setzi that
      // assembles, and the name was not already a site. The site records the current word count,
      // which is the index that setzi is about to take; otherwise the label opens or resumes an
      // entry.
      const bool site = current != nullptr && patch_site(all, i) &&
                        std::find(sites.begin(), sites.end(), item.text) == sites.end();
      if (site) {
        current->sites.push_back({item.text, static_cast<std::uint32_t>(current->words.size())});
        sites.push_back(item.text);
      } else {
        current = &entry_named(item.text);
      }
    } else if (item.kind == Kind::Directive && starts_section(item.text)) {
      // A new section starts a new entry: a label there is never a patch
      // site of the entry before it.
      current = nullptr;
    } else if (item.kind == Kind::Instruction && current != nullptr) {
      // Labels that are not exported are skipped, so their instructions still go to the open
      // entry. Instructions with no open entry, and any that do not assemble, add no word.
      if (const auto word = assemble_instruction(item.text)) current->words.push_back(*word);
    }
  }
  // In the order of the exports; an export without a label is an empty entry.
  std::vector<CodeSymbol> ordered;
  for (const std::string& name : exported) {
    // Names recorded as patch sites are left out; they appear only in their entry's sites.
    if (std::find(sites.begin(), sites.end(), name) != sites.end()) continue;
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const CodeSymbol& e) { return e.name == name; });
    ordered.push_back(found != entries.end() ? std::move(*found) : CodeSymbol{name, 0, {}, {}});
  }
  return ordered;
}

}  // namespace stand_in_sdk
