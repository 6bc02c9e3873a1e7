// Which global symbols a preprocessed codelet source defines, by the stand-in
// compiler's rules:
// - tile assembly: every name listed by a ".globl" or ".global" directive
//   (several names may be separated by commas);
// - tile C++: a class or struct whose base list names a type ending in
//   "Vertex" (Vertex, MultiVertex, SupervisorVertex, poplar::Vertex) exports
//   its codelet entry "__runCodelet_" + class name; and a line that begins
//   with extern "C" and declares a function (a name directly before "(")
//   exports that name unless the line ends with ";" (a declaration only).
// Names come out in order of appearance, each once. The preprocessor has
// already applied the -D definitions, so renamed symbols come out renamed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace stand_in_sdk {

enum class Language { TileAssembly, TileCpp };

// The language of a source file by its extension: ".S" and ".s" assembly;
// ".cpp", ".cc", ".cxx", ".c++" and ".C" C++; nothing else.
bool language_of(std::string_view path, Language& language);

std::string_view language_name(Language language);  // "tile-assembly", "tile-c++"

std::vector<std::string> exported_symbols(const std::vector<std::string>& preprocessed_lines,
                                          Language language);

}  // namespace stand_in_sdk
