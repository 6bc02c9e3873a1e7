// The stand-in SDK's tile compiler program (bin/popc).
#include <iostream>
#include <string>
#include <vector>

#include "stand_in_sdk/tools.hpp"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  return stand_in_sdk::popc_main(arguments, std::cerr);
}
