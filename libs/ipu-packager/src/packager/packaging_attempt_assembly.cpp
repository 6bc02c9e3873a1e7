// Stage 14 of a packaging attempt: the application.
#include "packaging_attempt_assembly.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "ipu_common/log.hpp"
#include "ipu_exchange/error.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/host_plan/host_phase_sequence.hpp"
#include "ipu_runtime/host_plan/host_plan_bytes.hpp"
#include "ipu_runtime/host_plan/static_data.hpp"
#include "ipu_runtime/packager/executable_placement.hpp"
#include "ipu_runtime/packager/generated_code_segments.hpp"
#include "ipu_runtime/static_codegen/template_patch_stream.hpp"
#include "ipu_runtime/static_codegen/template_validation.hpp"

namespace ipu_runtime {
namespace {

namespace sc = static_codegen;
namespace tm = ipu_exchange::tile_memory;
using ipu_package::Segment;

// Maps a linked address to its byte offset in image.bytes by finding the run that contains it.
// Writing the test as a difference against run.size avoids overflowing address + size. Example: a
// run at 0x4000 with offset 0x100 maps 0x4010 to 0x110. An address in no run fails and names the
// symbol.
std::uint32_t image_offset(const ipu_elf::LinkedImage& image, std::string_view symbol,
                           std::uint32_t address) {
  for (const ipu_elf::ImageRun& run : image.runs) {
    if (address >= run.address && address - run.address < run.size)
      return narrow<std::uint32_t>(run.offset + (address - run.address));
  }
  fail("{} is outside linked image segments", symbol);
}

// Blob and segment of `bytes` at `address`.
void add_segment(ipu_package::Application& application, std::vector<Segment>& segments,
                 std::vector<std::uint8_t> bytes, std::uint32_t address, std::uint32_t flags) {
  // The segment covers the whole blob from offset 0, and its file and memory sizes are equal.
  const auto size = narrow<std::uint32_t>(bytes.size());
  const std::uint64_t blob = application.add_blob(std::move(bytes));
  segments.push_back({blob, 0, address, size, size, flags});
}

// Runs of template data: a run starting where the last one ends joins it.
struct TemplateRuns {
  std::vector<StaticDataRegion> runs;
  // Empty input adds nothing. Words are stored as little-endian bytes. Example: a run at 0x200
  // holding 8 bytes grows to 12 bytes when 1 word is added at 0x208; a word at 0x20c after a write
  // at 0x300 starts a new run instead.
  void add(std::uint32_t address, std::span<const std::uint32_t> words) {
    if (words.empty()) return;
    const std::vector<std::uint8_t> bytes = little_endian_bytes(words);
    if (!runs.empty() && runs.back().base + runs.back().bytes.size() == address) {
      runs.back().bytes.insert(runs.back().bytes.end(), bytes.begin(), bytes.end());
      return;
    }
    runs.push_back({address, bytes});
  }
};

// Writes one template plan's data into `runs`: the resolved shared values, the first record split
// into two segments, the patch table, and each patch stream's serialized patch ranges.
void add_template_tables(TemplateRuns& runs, const sc::StaticTemplatePlan& plan,
                         const sc::StaticTemplateResolver& resolve,
                         std::set<std::uint32_t>& streams_written) {
  const auto resolved = [&](auto first, auto last) {
    std::vector<std::uint32_t> words;
    for (auto it = first; it != last; ++it) words.push_back(resolve(*it));
    return words;
  };
  runs.add(plan.shared_table_address, resolved(plan.shared_values.begin(), plan.shared_values.end()));
  // n is the word count of the first record, or 0 when there are no records. h caps the first
  // segment at n. Example: n = 10 and first_segment_words = 6 give words 0..5 and 6..9. With
  // first_segment_words = 12, h = 10 and the second part is empty, so add skips it.
  const std::size_t n = plan.records.empty() ? 0 : plan.records.front().size();
  const std::size_t h = std::min<std::size_t>(plan.first_segment_words, n);
  // Needs at least one entry in first_segment_addresses and in second_segment_addresses whenever
  // the first record is non-empty.
  if (n > 0) {
    const sc::StaticTemplateRecord& first = plan.records.front();
    runs.add(plan.first_segment_addresses.front(), resolved(first.begin(), first.begin() + h));
    runs.add(plan.second_segment_addresses.front(), resolved(first.begin() + h, first.end()));
    std::vector<std::uint32_t> table;
    // The table holds the first-segment address of every patch stream from index 1 on, and skips
    // streams that have no addresses.
    for (std::size_t t = 1; t < plan.patch_stream_addresses.size(); ++t)
      if (!plan.patch_stream_addresses[t].empty()) table.push_back(plan.patch_stream_addresses[t].front());
    runs.add(plan.patch_table_address, table);
  }
  const std::vector<sc::RecordSegment> segments = sc::template_record_segments(n, h);
  for (std::size_t t = 0; t < plan.patch_stream_addresses.size(); ++t) {
    // s is limited by the number of record segments as well as by the stream's own address count.
    for (std::size_t s = 0; s < plan.patch_stream_addresses[t].size() && s < segments.size(); ++s) {
      const std::uint32_t address = plan.patch_stream_addresses[t][s];
      // Streams are written once per tile. If a later plan names an address already written, that
      // plan's data for it is skipped, so the first plan's bytes stay.
      if (!streams_written.insert(address).second) continue;
      runs.add(address, sc::serialize_template_patch_range(segments[s].start, segments[s].end,
                                                           plan.transition_patches[t], resolve));
    }
  }
}

struct TileInputs {
  std::size_t tile = 0;
  std::uint16_t logical = 0;
  std::uint16_t physical = 0;
  std::span<const InitialBuffer> initial;
};

// Segments are added in a fixed order: start stub, support image runs, generated code, exchange
// plan region, host plan regions, template data, then initial buffers.
ipu_package::TileImage build_tile_image(ipu_package::Application& application, const PlacedAttempt& attempt,
                                        const FinalImages& final_images, const TileStaticData& data,
                                        const HostPhaseSequence& phases, const TileInputs& in,
                                        bool profiled) {
  const std::size_t tile = in.tile;
  const ipu_elf::LinkedImage& image = final_images.of_tile(tile);
  std::vector<Segment> segments;
  const std::array<std::uint8_t, 8> stub = start_stub(image.entry);
  // The stub sits at the tile start address and jumps to the linked image's entry.
  add_segment(application, segments, {stub.begin(), stub.end()}, tm::kTileStartAddress, kCodeSegmentFlags);

  const std::vector<std::uint8_t> support =
      patched_support_image(image, {final_images.program_addresses[tile], in.logical, in.physical,
                                    data.runtime_base, attempt.host.layout.staging_address, profiled});
  // All support-image runs share one blob and keep their offsets within the patched bytes.
  const std::uint64_t support_blob = application.add_blob(support);
  for (const ipu_elf::ImageRun& run : image.runs) {
    const auto size = narrow<std::uint32_t>(run.size);
    segments.push_back({support_blob, run.offset, run.address, size, size, kCodeSegmentFlags});
  }

  const sc::GeneratedProgram& program = final_images.programs[tile];
  const std::uint64_t code_blob = application.add_blob(program.code);
  for (const Segment& segment :
       generated_code_segments(program.objects, attempt.placements[tile].generated, code_blob)) {
    segments.push_back(segment);
  }

  const TileExchangePlans& plans = attempt.exchange_plans[tile];
  // The plan region runs from kPlanAreaStart up to plan_end, so plan_end is expected to be at or
  // above kPlanAreaStart. Equal values give an empty region, and no segment is added for it.
  std::vector<std::uint8_t> region(plans.plan_end - tm::kPlanAreaStart);
  for (const StoredExchangePlan& plan : plans.plans)
    write_region_bytes(region, tm::kPlanAreaStart, plan.address, little_endian_bytes(plan.words));
  for (const sc::ExchangeComputeRun& run : plans.compact_runs)
    write_region_bytes(region, tm::kPlanAreaStart, run.table_address, little_endian_bytes(run.table));
  const TileHostPlans& host = attempt.host.tiles[tile];
  // Host plan regions start zeroed and are then filled for this tile's physical id from the phase
  // sequence.
  std::vector<StaticDataRegion> host_regions = zeroed_host_plan_regions(host);
  write_static_host_plans(in.physical, host_plan_view(phases, host), host_regions);
  if (!region.empty())
    add_segment(application, segments, std::move(region), tm::kPlanAreaStart, kPlanSegmentFlags);
  for (StaticDataRegion& host_region : host_regions)
    add_segment(application, segments, std::move(host_region.bytes), host_region.base, kPlanSegmentFlags);

  const sc::StaticSymbols symbols = static_symbols_of(image);
  const sc::StaticTemplateResolver resolve = sc::symbol_table_resolver(symbols);
  TemplateRuns runs;
  std::set<std::uint32_t> streams_written;
  for (const sc::StaticTemplatePlan& plan : plans.template_plans) {
    // Each plan's transitions and kernel operands are validated against the image's symbols before
    // any of its tables are written.
    sc::validate_template_transitions(plan, resolve);
    sc::validate_template_kernel_operands(plan);
    add_template_tables(runs, plan, resolve, streams_written);
  }
  for (StaticDataRegion& run : runs.runs)
    add_segment(application, segments, std::move(run.bytes), run.base, kTemplateDataSegmentFlags);

  append_initial_segments(application, segments, in.initial, in.logical);
  return {std::move(segments), in.physical, tm::kTileStartAddress, 0, data.runtime_base};
}

std::string hex(std::uint32_t value) { return fmt::format("0x{:x}", value); }

void log_packaged(const ipu_package::Application& application, const ExecutableGraph& graph,
                  const PlacedAttempt& attempt, const FinalImages& final_images) {
  std::vector<ipu_common::log::Field> fields{
      {"tiles", static_cast<std::uint64_t>(application.tiles.size())},
      {"exchange_launches", static_cast<std::uint64_t>(attempt.exchange_launch_count)},
      {"host_inputs", static_cast<std::uint64_t>(graph.inputs.size())},
      {"host_outputs", static_cast<std::uint64_t>(graph.outputs.size())}};
  // Largest generated program size in bytes, over all tiles.
  std::uint64_t largest = 0;
  for (const sc::GeneratedProgram& program : final_images.programs)
    largest = std::max<std::uint64_t>(largest, program.code.size());
  fields.emplace_back("max_program_bytes", largest);
  fields.emplace_back("distinct_image_bases", static_cast<std::uint64_t>(final_images.images.size()));
  // Image bases are scanned only when there are program addresses; low starts at the largest u32
  // so that the first base replaces it.
  if (!final_images.program_addresses.empty()) {
    std::uint32_t low = 0xffffffffu;
    std::uint32_t high = 0;
    for (const ipu_elf::LinkedImage& image : final_images.images) {
      low = std::min(low, image.base);
      high = std::max(high, image.base);
    }
    const auto [min_program, max_program] =
        std::minmax_element(final_images.program_addresses.begin(), final_images.program_addresses.end());
    fields.emplace_back("minimum_image_base", hex(low));
    fields.emplace_back("maximum_image_base", hex(high));
    fields.emplace_back("minimum_program_base", hex(*min_program));
    fields.emplace_back("maximum_program_base", hex(*max_program));
  }
  // The fields are built before the level check, so when Info is disabled the work is done and
  // then thrown away.
  if (!ipu_common::log::enabled(ipu_common::log::Level::Info, "ipu_runtime")) return;
  ipu_common::log::emit({ipu_common::log::Level::Info, "ipu_runtime", "packaged static executable graph",
                         std::move(fields), __FILE__, __LINE__});
}

}  // namespace

std::array<std::uint8_t, 8> start_stub(std::uint32_t entry) {
  // Entries above kSetziImmediateLimit are rejected because they do not fit the immediate. Below
  // that limit, the entry is ORed into the low bits of the first word.
  if (entry > kSetziImmediateLimit) throw ipu_exchange::ExchangeError::schedule("setzi operand");
  const std::uint32_t words[] = {0x19000000u | entry, 0x43000000u};
  std::array<std::uint8_t, 8> bytes{};
  const std::vector<std::uint8_t> le = little_endian_bytes(words);
  std::copy(le.begin(), le.end(), bytes.begin());
  return bytes;
}

std::uint32_t completion_tile(std::span<const ipu_package::Binding> diagnostic_outputs,
                              std::span<const std::uint32_t> physical_tiles) {
  // Only the first diagnostic binding that has slices decides the tile; bindings with no slices
  // are skipped. Its first slice's tile must be one of the scheduled physical tiles.
  for (const ipu_package::Binding& binding : diagnostic_outputs) {
    if (binding.slices.empty()) continue;
    const std::uint32_t tile = binding.slices.front().physical_tile;
    if (std::find(physical_tiles.begin(), physical_tiles.end(), tile) == physical_tiles.end())
      fail("diagnostic completion tile is outside the schedule");
    return tile;
  }
  // With no diagnostic slices, the first tile in program order is used.
  if (physical_tiles.empty()) fail("static graph has no tile for diagnostic completion");
  return physical_tiles.front();
}

std::vector<std::uint8_t> patched_support_image(const ipu_elf::LinkedImage& image,
                                                const StaticRuntimeConstants& constants) {
  // Works on a copy, so the linked image itself stays unchanged.
  std::vector<std::uint8_t> bytes = image.bytes;
  const std::uint32_t workers = constants.runtime_base + kHostRuntimeWorkerOffset;
  // Per-tile bases are 8 bytes per tile: logical tile 3 gives a sync context base of 24, and
  // physical tile 3 gives a PRNG seed base of 32, since one extra 8 is added.
  std::vector<std::pair<std::string_view, std::uint32_t>> patches{
      {"veltra_static_program_address", constants.program_address},
      {"veltra_static_worker_sync_context_base", std::uint32_t{constants.logical_tile} * 8},
      {"veltra_static_worker_base", workers},
      {"veltra_static_prng_seed_base", std::uint32_t{constants.physical_tile} * 8 + 8},
      {"veltra_static_host_staging_address", constants.host_staging_address}};
  // When profiled, both sampling bases get the same value as the worker base.
  if (constants.profiled) {
    patches.emplace_back("veltra_static_sample_worker_base", workers);
    patches.emplace_back("veltra_static_sample_next_worker_base", workers);
  }
  patches.emplace_back("veltra_static_completion_address", constants.runtime_base);
  for (const auto& [symbol, value] : patches) {
    const auto found = image.symbols.find(std::string(symbol));
    if (found == image.symbols.end()) fail("static runtime has no {} symbol", symbol);
    // A constant is written only when its symbol exists in the image and its address lies inside
    // one of the image's runs; otherwise the call fails.
    patch_setzi_immediate(bytes, image_offset(image, symbol, found->second), value);
  }
  return bytes;
}

ipu_package::Application assemble_application(const ExecutableGraph& graph, const PlacedAttempt& attempt,
                                              const FinalImages& final_images,
                                              std::span<const TileStaticData> data, bool profiled) {
  std::map<std::uint16_t, std::vector<InitialBuffer>> initial;
  // Initial buffers are grouped by logical tile, which is matched against each program's tile
  // below.
  for (const InitialBuffer& buffer : graph.initial_buffers) initial[buffer.tile].push_back(buffer);
  std::vector<std::uint32_t> physical;
  for (const ipu_compiler::LoweredTileProgram& program : attempt.programs)
    physical.push_back(attempt.topology.physical(program.tile));
  const std::uint32_t completion = completion_tile(graph.diagnostic_outputs, physical);
  // completion_tile only returns a tile from `physical`, so this index is always valid.
  const std::size_t completion_index =
      static_cast<std::size_t>(std::find(physical.begin(), physical.end(), completion) - physical.begin());

  ipu_package::Application application;
  const HostPhaseSequence phases(attempt.host.layout);
  // `data` is indexed by program position, so it needs one entry per program.
  for (std::size_t tile = 0; tile < attempt.programs.size(); ++tile) {
    const std::uint16_t logical = attempt.programs[tile].tile;
    const auto found = initial.find(logical);
    const std::span<const InitialBuffer> buffers = found == initial.end()
                                                       ? std::span<const InitialBuffer>{}
                                                       : std::span<const InitialBuffer>(found->second);
    application.tiles.push_back(
        build_tile_image(application, attempt, final_images, data[tile], phases,
                         {tile, logical, static_cast<std::uint16_t>(physical[tile]), buffers}, profiled));
  }
  // Tiles are built in program order and then ordered by physical tile. The sort is stable, so
  // equal physical ids keep their program order.
  std::stable_sort(application.tiles.begin(), application.tiles.end(),
                   [](const auto& a, const auto& b) { return a.physical_tile < b.physical_tile; });

  application.inputs = graph.inputs;
  application.outputs = graph.diagnostic_outputs;
  application.outputs.insert(application.outputs.end(), graph.outputs.begin(), graph.outputs.end());
  // The completion binding comes last: one u32, 4 bytes from offset 0, at the completion tile's
  // runtime base.
  application.outputs.push_back({std::string(kCompletionBinding),
                                 "u32",
                                 {1},
                                 {{0, 4, completion, data[completion_index].runtime_base}}});
  application.weights = graph.weights;
  application.entry_points = {{"graph", 0, 1}};
  application.host_exchange = attempt.host.layout.host_exchange;
  // The application is validated before it is logged, so an invalid one throws without being
  // reported.
  application.validate();
  log_packaged(application, graph, attempt, final_images);
  return application;
}

}  // namespace ipu_runtime
