// The stand-in tile compiler's output file (kernel.gp), a short text that the
// stand-in object tool reads back:
//
//   stand-in graph program 1
//   target <target>
//   language <tile-assembly | tile-c++>
//   source <source path>
//   argument <one line per argument of the compiler's command line>
//   definition <name>=<value>   (the command line's -D definitions in force)
//   symbol <name> <code size in bytes>
//   word <8 hex digits>          (the last symbol's code words, in order)
//   site <name> <word index>     (a patch site on one of those words)
//
// Texts are escaped so that each stays on its line ("\\" and "\n"). The
// object tool turns the symbols into a Colossus ELF32 relocatable object
// whose every entry marker carries the definitions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "stand_in_sdk/exports.hpp"
#include "stand_in_sdk/stand_in_objects.hpp"

namespace stand_in_sdk {

struct GraphProgram {
  std::string target;
  Language language = Language::TileAssembly;
  std::string source;
  std::vector<std::string> arguments;
  std::vector<CodeSymbol> symbols;
  std::vector<EntryDefinition> definitions;
};

std::string write_graph_program(const GraphProgram& program);

// Throws std::runtime_error naming the first line it cannot read.
GraphProgram read_graph_program(std::string_view text);

// Code bytes of one exported symbol: 192 bytes plus 8 for each non-blank
// preprocessed source line it gets (the lines shared out evenly among the
// symbols), at most 2048; always word aligned.
std::uint32_t code_size(std::size_t source_lines, std::size_t symbol_count);

// The kernel object: marked_code_object of the symbols with the program's
// definitions in every marker, the source's file name as file symbol.
std::vector<std::uint8_t> kernel_object(const GraphProgram& program);

// The metadata text: a small JSON object naming target, language, source and
// symbols with their sizes.
std::string metadata_text(const GraphProgram& program);

}  // namespace stand_in_sdk
