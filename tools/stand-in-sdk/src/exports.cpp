// Exported symbols of preprocessed tile assembly and tile C++ lines.
#include "stand_in_sdk/exports.hpp"

#include <algorithm>
#include <cctype>

namespace stand_in_sdk {

namespace {

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The words of a line: identifiers (with "::" kept inside qualified names)
// and single punctuation characters.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    if (blank(line[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() &&
           (identifier_char(line[end]) || line.substr(end, 2) == "::" || (line[end] == '.' && end == i))) {
      end += line.substr(end, 2) == "::" ? 2 : 1;
    }
    // Any other character becomes a one-character word. For example, `extern "C" void f(int)`
    // yields extern, ", C, ", void, f, (, int, ).
    if (end == i) end = i + 1;
    out.emplace_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

// Keeps the names in first-seen order and drops empty names and repeats.
void add_once(std::vector<std::string>& names, std::string name) {
  if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
    names.push_back(std::move(name));
}

void assembly_exports(std::string_view line, std::vector<std::string>& names) {
  const std::vector<std::string> w = words(line);
  if (w.empty() || (w[0] != ".globl" && w[0] != ".global")) return;
  for (std::size_t i = 1; i < w.size(); ++i) {
    // Commas are skipped, so ".globl a, b" exports both a and b.
    if (w[i] != ",") add_once(names, w[i]);
  }
}

// Only the first class or struct keyword on a line is examined. For "class Sum : public Vertex {",
// a base word ends with "Vertex", so "__runCodelet_Sum" is exported.
void vertex_class_export(const std::vector<std::string>& w, std::vector<std::string>& names) {
  for (std::size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] != "class" && w[i] != "struct") continue;
    const std::string& name = w[i + 1];
    const auto colon = std::find(w.begin() + static_cast<std::ptrdiff_t>(i) + 2, w.end(), ":");
    // A class with no ":" after its name, such as "class Sum;" or "class Sum {", exports nothing.
    if (colon == w.end()) return;
    const bool vertex =
        std::any_of(colon, w.end(), [](const std::string& word) { return word.ends_with("Vertex"); });
    if (vertex) add_once(names, "__runCodelet_" + name);
    return;
  }
}

void extern_c_export(std::string_view line, const std::vector<std::string>& w,
                     std::vector<std::string>& names) {
  if (w.size() < 3 || w[0] != "extern" || w[1] != "\"") return;
  std::string_view rest = line;
  while (!rest.empty() && blank(rest.back())) rest.remove_suffix(1);
  // A line ending in ';' is a declaration, not a definition, and exports nothing.
  if (!rest.empty() && rest.back() == ';') return;
  const auto paren = std::find(w.begin(), w.end(), "(");
  // The exported name is the word just before the first "(", and it must start with an identifier
  // character.
  if (paren == w.begin() || paren == w.end()) return;
  const std::string& name = *(paren - 1);
  if (!name.empty() && identifier_char(name.front())) add_once(names, name);
}

}  // namespace

bool language_of(std::string_view path, Language& language) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  // Only a dot after the last slash starts an extension, so "dir.v/file" has none.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
  const std::string_view extension = path.substr(dot);
  if (extension == ".S" || extension == ".s") {
    language = Language::TileAssembly;
    return true;
  }
  // Uppercase ".C" counts as C++, but lowercase ".c" is not accepted.
  for (std::string_view cpp : {".cpp", ".cc", ".cxx", ".c++", ".C"}) {
    if (extension == cpp) {
      language = Language::TileCpp;
      return true;
    }
  }
  return false;
}

std::string_view language_name(Language language) {
  return language == Language::TileAssembly ? "tile-assembly" : "tile-c++";
}

std::vector<std::string> exported_symbols(const std::vector<std::string>& preprocessed_lines,
                                          Language language) {
  std::vector<std::string> names;
  for (const std::string& line : preprocessed_lines) {
    if (language == Language::TileAssembly) {
      assembly_exports(line, names);
      continue;
    }
    const std::vector<std::string> w = words(line);
    vertex_class_export(w, names);
    extern_c_export(line, w, names);
  }
  return names;
}

}  // namespace stand_in_sdk
