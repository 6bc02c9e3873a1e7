// kernel.gp text, code sizes, the kernel object and the metadata text.
#include "stand_in_sdk/graph_program.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace stand_in_sdk {

namespace {

constexpr std::string_view kHeader = "stand-in graph program 1";

// Only backslash and newline are escaped, which is enough to keep every field on one line.
std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Any other escaped character stands for itself, and a lone trailing backslash is kept as is.
    if (text[i] == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i] == 'n' ? '\n' : text[i]);
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

CodeSymbol parse_symbol(std::string_view value, std::size_t line) {
  // The split is at the last space, so a name may contain spaces. The size must be all decimal
  // digits and a multiple of 4.
  const std::size_t space = value.rfind(' ');
  CodeSymbol symbol;
  const char* end = value.data() + value.size();
  if (space != std::string_view::npos) {
    symbol.name = unescape(value.substr(0, space));
    const auto result = std::from_chars(value.data() + space + 1, end, symbol.size);
    if (result.ec == std::errc() && result.ptr == end && !symbol.name.empty() && symbol.size % 4 == 0)
      return symbol;
  }
  throw std::runtime_error("kernel.gp line " + std::to_string(line) + ": malformed symbol");
}

[[noreturn]] void malformed(std::size_t line, std::string_view what) {
  throw std::runtime_error("kernel.gp line " + std::to_string(line) + ": malformed " + std::string(what));
}

EntryDefinition parse_definition(std::string_view value, std::size_t line) {
  const std::string text = unescape(value);
  const std::size_t equals = text.find('=');
  if (equals == std::string::npos) malformed(line, "definition");
  EntryDefinition definition{text.substr(0, equals), text.substr(equals + 1)};
  if (!fits_entry_marker(definition)) malformed(line, "definition");
  return definition;
}

std::uint32_t parse_word(std::string_view value, std::size_t line) {
  std::uint32_t word = 0;
  // Exactly eight hex digits are required, the form that "{:08x}" writes.
  const auto result = std::from_chars(value.data(), value.data() + value.size(), word, 16);
  if (value.size() != 8 || result.ec != std::errc() || result.ptr != value.data() + value.size())
    malformed(line, "word");
  return word;
}

PatchSite parse_site(std::string_view value, std::size_t line) {
  const std::size_t space = value.rfind(' ');
  PatchSite site;
  if (space == std::string_view::npos) malformed(line, "site");
  site.name = unescape(value.substr(0, space));
  const char* end = value.data() + value.size();
  const auto result = std::from_chars(value.data() + space + 1, end, site.word);
  if (result.ec != std::errc() || result.ptr != end || site.name.empty()) malformed(line, "site");
  return site;
}

std::string file_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Words and sites follow their own symbol line, and read_graph_program relies on this, because it
// attaches them to the most recent symbol.
std::string write_graph_program(const GraphProgram& program) {
  std::string out(kHeader);
  out += "\ntarget " + escape(program.target) + "\n";
  out += "language " + std::string(language_name(program.language)) + "\n";
  out += "source " + escape(program.source) + "\n";
  for (const std::string& argument : program.arguments) out += "argument " + escape(argument) + "\n";
  for (const EntryDefinition& definition : program.definitions)
    out += "definition " + escape(definition.name + "=" + definition.value) + "\n";
  for (const CodeSymbol& symbol : program.symbols) {
    out += "symbol " + escape(symbol.name) + " " + std::to_string(symbol.size) + "\n";
    for (std::uint32_t word : symbol.words) out += fmt::format("word {:08x}\n", word);
    for (const PatchSite& site : symbol.sites) out += "site " + escape(site.name) + " " + std::to_string(site.word) + "\n";
  }
  return out;
}

GraphProgram read_graph_program(std::string_view text) {
  GraphProgram program;
  std::size_t number = 0;
  bool header = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A final newline ends the loop without producing an empty line. An empty line in the middle
    // has the key "", which is refused as an unknown entry.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (!header) {
      if (line != kHeader) throw std::runtime_error("not a stand-in graph program");
      header = true;
      continue;
    }
    const std::size_t space = line.find(' ');
    const std::string_view key = line.substr(0, space);
    const std::string_view value =
        space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    // Repeated target, language or source lines overwrite the earlier value, while arguments,
    // definitions and symbols accumulate.
    if (key == "target") {
      program.target = unescape(value);
    } else if (key == "language") {
      if (value != language_name(Language::TileAssembly) && value != language_name(Language::TileCpp)) {
        throw std::runtime_error("kernel.gp line " + std::to_string(number) + ": unknown language");
      }
      program.language =
          value == language_name(Language::TileCpp) ? Language::TileCpp : Language::TileAssembly;
    } else if (key == "source") {
      program.source = unescape(value);
    } else if (key == "argument") {
      program.arguments.push_back(unescape(value));
    } else if (key == "definition") {
      program.definitions.push_back(parse_definition(value, number));
    } else if (key == "symbol") {
      program.symbols.push_back(parse_symbol(value, number));
    } else if (key == "word" && !program.symbols.empty()) {
      program.symbols.back().words.push_back(parse_word(value, number));
    } else if (key == "site" && !program.symbols.empty()) {
      program.symbols.back().sites.push_back(parse_site(value, number));
    } else {
      throw std::runtime_error("kernel.gp line " + std::to_string(number) + ": unknown entry");
    }
  }
  if (!header) throw std::runtime_error("not a stand-in graph program");
  return program;
}

// The non-blank lines are shared out per symbol, rounded up and capped at 4096, then the size is
// 192 + 8 per line, capped at 2048. For example, 100 lines over 3 symbols gives a share of 34 and
// a size of 464. With no symbols, all lines count. The result is always a multiple of 8.
std::uint32_t code_size(std::size_t source_lines, std::size_t symbol_count) {
  const std::size_t share =
      symbol_count == 0 ? source_lines : (source_lines + symbol_count - 1) / symbol_count;
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(192 + 8 * std::min<std::size_t>(share, 4096), 2048));
}

std::vector<std::uint8_t> kernel_object(const GraphProgram& program) {
  // The object is named after the source's file name, without its folders.
  return marked_code_object(file_name(program.source), program.symbols, program.definitions);
}

std::string metadata_text(const GraphProgram& program) {
  nlohmann::json symbols = nlohmann::json::array();
  for (const CodeSymbol& symbol : program.symbols)
    symbols.push_back({{"name", symbol.name}, {"size", symbol.size}});
  const nlohmann::json metadata = {{"target", program.target},
                                   {"language", language_name(program.language)},
                                   {"source", program.source},
                                   {"symbols", symbols}};
  // Two-space indentation. The replace handler keeps invalid UTF-8 in names or paths from throwing
  // during the dump.
  return metadata.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace stand_in_sdk
