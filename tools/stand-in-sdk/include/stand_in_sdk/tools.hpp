// The stand-in SDK's two programs as functions: `popc` (the tile compiler) and
// `pop-objdump` (the object tool), each taking its arguments after the program
// name and returning the exit code. They accept the command lines the kernel
// toolchain issues:
//
//   popc --target <target> [-O<level>] [-D<name>[=<value>] | -U<name> |
//        -I<folder> | -g... | -W... | -f... | -m... | -std=...]... <source> -o <kernel.gp>
//   pop-objdump extract <target> <kernel.gp>    (the ELF kernel object on standard output)
//   pop-objdump metadata <target> <kernel.gp>   (a short metadata text on standard output)
//
// "-D", "-I" and "-o" also take their value as the next argument. Included
// files are not read. Targets: "ipu1", "ipu2" and "ipu21". Messages go to the
// error stream; exit code 1 for a refused source or file, 2 for a bad command line.
#pragma once

#include <ostream>
#include <span>
#include <string>

namespace stand_in_sdk {

int popc_main(std::span<const std::string> arguments, std::ostream& error);

int pop_objdump_main(std::span<const std::string> arguments, std::ostream& output, std::ostream& error);

}  // namespace stand_in_sdk
