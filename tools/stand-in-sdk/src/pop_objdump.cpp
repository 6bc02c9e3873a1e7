// The stand-in object tool: the kernel object or the metadata of a kernel.gp.
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "stand_in_sdk/graph_program.hpp"
#include "stand_in_sdk/tools.hpp"

namespace stand_in_sdk {

int pop_objdump_main(std::span<const std::string> arguments, std::ostream& output, std::ostream& error) {
  // Exactly three arguments are required. Usage faults return 2, and every later failure returns
  // 1.
  if (arguments.size() != 3 || (arguments[0] != "extract" && arguments[0] != "metadata")) {
    error << "pop-objdump: usage: pop-objdump (extract | metadata) <target> <graph program>\n";
    return 2;
  }
  const std::string& command = arguments[0];
  const std::string& target = arguments[1];
  const std::string& path = arguments[2];
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  // A file that failed to open leaves `in` failed. An empty file passes this check but is then
  // refused by read_graph_program because it has no header.
  if (!in || in.bad()) {
    error << "pop-objdump: error: cannot read " << path << "\n";
    return 1;
  }
  try {
    const GraphProgram program = read_graph_program(text.str());
    // The target must equal the one recorded by popc exactly.
    if (program.target != target) {
      error << "pop-objdump: error: " << path << " was compiled for " << program.target << ", not " << target
            << "\n";
      return 1;
    }
    if (command == "extract") {
      const std::vector<std::uint8_t> object = kernel_object(program);
      output.write(reinterpret_cast<const char*>(object.data()), static_cast<std::streamsize>(object.size()));
    } else {
      output << metadata_text(program);
    }
  } catch (const std::exception& failure) {
    error << "pop-objdump: error: " << path << ": " << failure.what() << "\n";
    return 1;
  }
  // Flushing first makes buffered write failures visible to the check below.
  output.flush();
  if (!output) {
    error << "pop-objdump: error: cannot write the output\n";
    return 1;
  }
  return 0;
}

}  // namespace stand_in_sdk
