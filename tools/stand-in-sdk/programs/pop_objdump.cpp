// The stand-in SDK's object tool program (bin/pop-objdump).
#include <iostream>
#include <string>
#include <vector>

#include "stand_in_sdk/tools.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return stand_in_sdk::pop_objdump_main(arguments, std::cout, std::cerr);
}
