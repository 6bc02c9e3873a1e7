// Stand-in device objects: little-endian ELF32 relocatable Colossus objects,
// written with ipu_elf::ObjectWriter, whose every routine and kernel entry
// starts with the entry marker of entry_marker.hpp (the emulated card runs
// the routine or kernel a marker names). The stand-in object tool makes its
// kernel objects with marked_code_object; tests of the packager and the run
// program link the stand-in static runtime and kernel objects as they would
// link the real ones compiled from device/.
//
// The static runtime object has the form of device/static_runtime.S: section
// ".text.veltra_static_start" holds the entry veltra_static_start, whose
// marker is followed by the set-immediate patch sites ("setzi $reg, 0", one
// word each, in kStaticRuntimePatchSites order) up to
// veltra_static_program_address = "setzi $m0, 0", then "br $m0": the
// packager's patch of the program address lands in the jump the card takes.
// veltra_static_completion_address is the "setzi $m0, 0" right after the
// marker of veltra_static_complete. No patch site overlaps a marker. Every
// other routine has its own ".text.<name>" section and ends in its return
// ("br $m7", "br $m9" or "br $m10" after the marker). Kernel objects hold one
// section ".text.veltra_<kernel>" each.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stand_in_sdk/entry_marker.hpp"

namespace stand_in_sdk {

// A one-word global symbol inside an entry (a set-immediate patch site):
// its name and the index of its word among the entry's code words.
struct PatchSite {
  std::string name;
  std::uint32_t word = 0;

  friend bool operator==(const PatchSite&, const PatchSite&) = default;
};

// One exported code entry: its code size in bytes (a multiple of 4), the
// assembled words that follow its marker, in order, and the patch sites
// on those words. Filler words fill the rest of the entry.
struct CodeSymbol {
  std::string name;
  std::uint32_t size = 0;
  std::vector<std::uint32_t> words;
  std::vector<PatchSite> sites;

  friend bool operator==(const CodeSymbol&, const CodeSymbol&) = default;
};

inline constexpr std::string_view kStaticRuntimeEntry = "veltra_static_start";

// The routines of the static runtime besides its entry.
inline constexpr std::array<std::string_view, 8> kStaticRuntimeRoutines = {
    "veltra_static_worker_barrier",
    "veltra_static_repeat_call",
    "veltra_static_host_run",
    "veltra_static_template_patch",
    "veltra_static_exchange_compute_run",
    "veltra_static_sample_cycle",
    "veltra_static_sample_cycle_next",
    "veltra_static_complete"};

// The set-immediate patch sites, in their order in the object.
inline constexpr std::array<std::string_view, 8> kStaticRuntimePatchSites = {
    "veltra_static_worker_sync_context_base",
    "veltra_static_prng_seed_base",
    "veltra_static_worker_base",
    "veltra_static_host_staging_address",
    "veltra_static_sample_worker_base",
    "veltra_static_sample_next_worker_base",
    "veltra_static_program_address",
    "veltra_static_completion_address"};

// Smallest size of `entry` (its marker with `definitions`, its words and a
// closing zero word).
std::uint32_t entry_minimum_size(const CodeSymbol& entry, std::span<const EntryDefinition> definitions = {});

// The code of `entry`: marked_entry_code(name, size, definitions) with the
// entry's words right after the marker. Throws std::runtime_error when the
// size is below entry_minimum_size.
std::vector<std::uint8_t> entry_code(const CodeSymbol& entry, std::span<const EntryDefinition> definitions = {});

// An object with one ".text.<name>" section per entry (allocated, executable,
// 4-byte aligned) holding entry_code(entry, definitions), a local file symbol
// `file_name` first, then per entry its global function symbol followed by
// its patch sites (global, no type, 4 bytes). Throws std::runtime_error when
// a size cannot hold its marker and words.
std::vector<std::uint8_t> marked_code_object(std::string_view file_name, std::span<const CodeSymbol> entries,
                                             std::span<const EntryDefinition> definitions = {});

// The entries of the stand-in static runtime (sizes included), as the
// stand-in compiler assembles them from device/static_runtime.S.
std::vector<CodeSymbol> static_runtime_entries();

// The stand-in static runtime object (local file symbol "static_runtime.S").
std::vector<std::uint8_t> static_runtime_object();

// Code size of the stand-in kernel `kernel`: 128 to 288 bytes, fixed per
// name, always room for the marker.
std::uint32_t stand_in_kernel_size(std::string_view kernel);

// One object per kernel name, defining "veltra_" + name (local file symbol
// "<name>.S", unique per kernel).
std::vector<std::vector<std::uint8_t>> kernel_objects(std::span<const std::string> kernels);

}  // namespace stand_in_sdk
