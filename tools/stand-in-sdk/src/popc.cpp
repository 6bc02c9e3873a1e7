// The stand-in tile compiler: command line, preprocessing, exported symbols
// and the kernel.gp text.
#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "stand_in_sdk/entry_marker.hpp"
#include "stand_in_sdk/exports.hpp"
#include "stand_in_sdk/graph_program.hpp"
#include "stand_in_sdk/preprocessor.hpp"
#include "stand_in_sdk/tile_assembly.hpp"
#include "stand_in_sdk/tools.hpp"

namespace stand_in_sdk {

namespace {

// Thrown for command line faults and mapped to exit code 2. It does not derive from
// std::exception, so handlers for std::exception do not catch it.
struct UsageError {
  std::string message;
};

struct Invocation {
  std::string target;
  std::optional<std::string> optimisation;  // the last -O argument
  std::vector<std::string> definitions;     // "D..." or "U..." in order
  std::string source;
  std::string output;
};

// Maps each accepted target to its __IPU_ARCH_VERSION__ value.
const std::map<std::string, std::string, std::less<>> kTargets = {
    {"ipu1", "1"}, {"ipu2", "2"}, {"ipu21", "21"}};

// These flags are accepted and dropped.
bool ignored_option(std::string_view argument) {
  return argument.starts_with("-g") || argument.starts_with("-W") || argument.starts_with("-f") ||
         argument.starts_with("-m") || argument.starts_with("-std=");
}

Invocation parse(std::span<const std::string> arguments) {
  Invocation invocation;
  bool have_source = false;
  bool have_output = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // value(prefix) returns the text attached after the option, or else consumes the next
    // argument. For example, "-DN=4" and "-D" "N=4" both give "N=4".
    const auto value = [&](std::size_t prefix) -> std::string {
      if (argument.size() > prefix) return argument.substr(prefix);
      if (i + 1 >= arguments.size()) throw UsageError{"missing value after " + argument};
      return arguments[++i];
    };
    if (argument == "--target" || argument.starts_with("--target=")) {
      invocation.target = argument == "--target" ? value(argument.size()) : argument.substr(9);
    } else if (argument.starts_with("-O")) {
      invocation.optimisation = argument;
    } else if (argument.starts_with("-D") || argument.starts_with("-U")) {
      // The option letter D or U is kept in front of the value so predefine can tell the two
      // apart.
      invocation.definitions.push_back(argument.substr(1, 1) + value(2));
    } else if (argument.starts_with("-I")) {
      // The include folder is consumed and discarded.
      value(2);
    } else if (argument == "-o") {
      invocation.output = value(2);
      have_output = true;
    } else if (ignored_option(argument)) {
      continue;
    } else if (argument.starts_with("-") && argument != "-") {
      throw UsageError{"unknown option " + argument};
    } else if (have_source) {
      throw UsageError{"more than one source file: " + invocation.source + " and " + argument};
    } else {
      invocation.source = argument;
      have_source = true;
    }
  }
  if (invocation.target.empty()) throw UsageError{"no --target given"};
  if (!kTargets.contains(invocation.target)) throw UsageError{"unsupported target " + invocation.target};
  if (!have_source) throw UsageError{"no source file given"};
  if (!have_output) throw UsageError{"no output file given (-o)"};
  return invocation;
}

// Built-in macros are defined first, so a later -U can remove them and a -D can override them, in
// command line order.
void predefine(Preprocessor& preprocessor, const Invocation& invocation, Language language) {
  preprocessor.define("__IPU__", "1");
  preprocessor.define("__IPU_ARCH_VERSION__", kTargets.find(invocation.target)->second);
  if (invocation.optimisation.value_or("-O0") != "-O0") preprocessor.define("__OPTIMIZE__", "1");
  if (language == Language::TileAssembly) preprocessor.define("__ASSEMBLER__", "1");
  if (language == Language::TileCpp) preprocessor.define("__cplusplus", "201703L");
  for (const std::string& definition : invocation.definitions) {
    if (definition.front() == 'U') {
      preprocessor.undefine(std::string_view(definition).substr(1));
    } else {
      preprocessor.define_from_command_line(std::string_view(definition).substr(1));
    }
  }
}

std::optional<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// The command line's definitions in force after its -D and -U options, in
// order of first definition (function-like ones left out).
std::vector<EntryDefinition> command_line_definitions(const Invocation& invocation) {
  std::vector<EntryDefinition> out;
  for (const std::string& option : invocation.definitions) {
    const std::string_view text = std::string_view(option).substr(1);
    const std::size_t equals = text.find('=');
    EntryDefinition definition{std::string(text.substr(0, equals)),
                               equals == std::string_view::npos ? "1" : std::string(text.substr(equals + 1))};
    const auto found = std::find_if(out.begin(), out.end(),
                                    [&](const EntryDefinition& d) { return d.name == definition.name; });
    if (option.front() == 'U') {
      if (found != out.end()) out.erase(found);
    } else if (definition.name.find('(') == std::string::npos && fits_entry_marker(definition)) {
      if (found != out.end()) {
        found->value = std::move(definition.value);
      } else {
        out.push_back(std::move(definition));
      }
    }
  }
  return out;
}

GraphProgram compile(const Invocation& invocation, std::span<const std::string> arguments, Language language,
                     std::string_view source) {
  Preprocessor preprocessor;
  predefine(preprocessor, invocation, language);
  const std::vector<std::string> lines = preprocessor.run(source);
  const std::vector<std::string> names = exported_symbols(lines, language);
  // Lines holding only spaces or tabs are not counted toward the code size.
  const auto code_lines =
      static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find_first_not_of(" \t") != std::string::npos;
      }));

  GraphProgram program{invocation.target,
                       language,
                       invocation.source,
                       {arguments.begin(), arguments.end()},
                       {},
                       command_line_definitions(invocation)};
  // Assembly entries get their words and sites from assemble_entries. C++ exports become symbols
  // with no words or sites.
  if (language == Language::TileAssembly) {
    program.symbols = assemble_entries(lines, names);
  } else {
    for (const std::string& name : names) program.symbols.push_back({name, 0, {}, {}});
  }
  // Each symbol gets the larger of its line-based size and the minimum its entry needs, and that
  // minimum depends on the definitions carried in the marker.
  for (CodeSymbol& symbol : program.symbols)
    symbol.size = std::max(code_size(code_lines, program.symbols.size()),
                           entry_minimum_size(symbol, program.definitions));
  return program;
}

}  // namespace

// Returns exit code 2 for a usage fault, including an unrecognised extension. It returns 1 for an
// unreadable source, a SourceError, or a failed write.
int popc_main(std::span<const std::string> arguments, std::ostream& error) {
  Invocation invocation;
  Language language{};
  try {
    invocation = parse(arguments);
    if (!language_of(invocation.source, language))
      throw UsageError{"cannot tell the language of " + invocation.source};
  } catch (const UsageError& usage) {
    error << "popc: " << usage.message << "\n";
    return 2;
  }
  const std::optional<std::string> source = read_text(invocation.source);
  if (!source) {
    error << "popc: error: cannot read " << invocation.source << "\n";
    return 1;
  }
  GraphProgram program;
  try {
    program = compile(invocation, arguments, language, *source);
  } catch (const SourceError& refused) {
    error << invocation.source << ":" << refused.line() << ": error: " << refused.what() << "\n";
    return 1;
  }
  // The output is opened only after compiling succeeds, so a refused source leaves any existing
  // output file untouched.
  std::ofstream out(invocation.output, std::ios::binary | std::ios::trunc);
  out << write_graph_program(program);
  // Closing before the check makes a failed final flush show up as a write error.
  out.close();
  if (!out) {
    error << "popc: error: cannot write " << invocation.output << "\n";
    return 1;
  }
  return 0;
}

}  // namespace stand_in_sdk
