// Device symbols the generated control code calls: the static runtime's entry
// symbols, the kernel symbol of a codelet, and their lookup in the symbol map
// the caller supplies (name → 32-bit device address).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace ipu_runtime::static_codegen {

// The static runtime's symbol table (or any map of linked device symbols).
using StaticSymbols = std::map<std::string, std::uint32_t, std::less<>>;

// Entry symbols of the static runtime and the link register each is called with.
inline constexpr std::string_view kWorkerBarrierSymbol = "veltra_static_worker_barrier";             // $7
inline constexpr std::string_view kRepeatCallSymbol = "veltra_static_repeat_call";                   // $9
inline constexpr std::string_view kHostRunSymbol = "veltra_static_host_run";                         // $9
inline constexpr std::string_view kTemplatePatchSymbol = "veltra_static_template_patch";             // $9
inline constexpr std::string_view kExchangeComputeRunSymbol = "veltra_static_exchange_compute_run";  // $9
inline constexpr std::string_view kSampleCycleSymbol = "veltra_static_sample_cycle";                 // $10
inline constexpr std::string_view kSampleCycleNextSymbol = "veltra_static_sample_cycle_next";        // $10
inline constexpr std::string_view kCompleteSymbol = "veltra_static_complete";  // jumped to

// "veltra_" followed by the codelet name.
std::string kernel_symbol_name(std::string_view kernel);

// The address of `name`; RuntimeError "static runtime has no {name} symbol"
// when the map lacks it.
std::uint32_t symbol(const StaticSymbols& symbols, std::string_view name);

// The address of the kernel symbol of codelet `kernel` ("veltra_" + kernel);
// the error names the full symbol.
std::uint32_t kernel_symbol(const StaticSymbols& symbols, std::string_view kernel);

}  // namespace ipu_runtime::static_codegen
