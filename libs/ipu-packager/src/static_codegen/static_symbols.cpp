/*
 * Looks up runtime symbol addresses by name; a kernel's symbol is its name with the "veltra_"
 * prefix, and a missing name fails with that name in the message.
 */
#include "ipu_runtime/static_codegen/static_symbols.hpp"

#include "ipu_runtime/core/runtime_error.hpp"

namespace ipu_runtime::static_codegen {

std::string kernel_symbol_name(std::string_view kernel) {
  std::string name = "veltra_";
  name += kernel;
  return name;
}

std::uint32_t symbol(const StaticSymbols& symbols, std::string_view name) {
  const auto it = symbols.find(name);
  if (it == symbols.end()) fail("static runtime has no {} symbol", name);
  return it->second;
}

std::uint32_t kernel_symbol(const StaticSymbols& symbols, std::string_view kernel) {
  return symbol(symbols, kernel_symbol_name(kernel));
}

}  // namespace ipu_runtime::static_codegen
