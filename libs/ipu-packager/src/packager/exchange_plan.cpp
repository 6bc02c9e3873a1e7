/*
 * Lays out one tile's exchange programs in the plan area and derives the plans built on those
 * addresses. step_records cuts each exchange step after its return word, and for steps inside a
 * template instance it normalises the sender instruction and keys the step by template, offset and
 * per-phase ordinal. mark_varying_keys then requires every instance to have each key and flags
 * keys whose words differ between instances. plan_tile_exchange needs those flags and lengths
 * first: it gives each varying key one padded slot, dedupes every other program by its exact
 * words, and hands the addresses to run planning, template planning and kernel-symbol gathering.
 */
#include "ipu_runtime/packager/exchange_plan.hpp"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "ipu_exchange/programs.hpp"
#include "ipu_runtime/core/runtime_error.hpp"
#include "ipu_runtime/static_codegen/lowered_steps.hpp"
#include "ipu_runtime/static_codegen/static_symbols.hpp"
#include "ipu_runtime/static_codegen/template_planning.hpp"

namespace ipu_runtime {
namespace {

using Words = std::vector<std::uint32_t>;
namespace sc = static_codegen;

// Where a phase lies inside the template regions.
struct TemplatePosition {
  std::size_t template_index = 0;
  std::size_t instance = 0;
  std::size_t offset = 0;  // phase - instance start
};

// One exchange position of a template: the same key in every instance.
struct TemplateKey {
  std::size_t template_index = 0;
  std::size_t offset = 0;
  std::size_t ordinal = 0;  // exchange steps of the same phase before it

  friend bool operator==(const TemplateKey&, const TemplateKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const TemplateKey& k) {
    return H::combine(std::move(h), k.template_index, k.offset, k.ordinal);
  }
};

struct StepRecord {
  Words words;  // normalised inside templates, cut after the first return word
  std::optional<std::pair<std::size_t, std::uint32_t>> sender_patch;  // word index, word as lowered
  std::optional<TemplateKey> key;
};

struct KeySlots {
  // Indexed by instance; an empty entry means that instance has no step at this key, which
  // mark_varying_keys rejects.
  std::vector<std::optional<std::size_t>> records;  // per instance: its step record
  // Set when any instance's words differ from those of the first instance.
  bool varying = false;
  // The word count of the longest instance; a varying key's slot is padded to it.
  std::size_t longest = 0;
  // Filled by the first step of this key that is allocated; later instances reuse it.
  std::optional<std::uint32_t> address;  // the shared slot, once allocated
};

absl::flat_hash_map<std::size_t, TemplatePosition> template_positions(
    std::span<const StaticTemplateRegion> regions) {
  // Maps each phase in an instance's half-open [start, end) to its position; a phase covered twice
  // keeps the last position written.
  absl::flat_hash_map<std::size_t, TemplatePosition> positions;
  for (std::size_t t = 0; t < regions.size(); ++t) {
    for (std::size_t i = 0; i < regions[t].instances.size(); ++i) {
      const auto& [start, end] = regions[t].instances[i];
      for (std::size_t p = start; p < end; ++p) positions[p] = TemplatePosition{t, i, p - start};
    }
  }
  return positions;
}

Words cut_after_return(const ipu_compiler::ExchangeWords& program) {
  // An absent program gives no words.
  if (!program) return {};
  const auto end = std::ranges::find(*program, kExchangeReturnWord);
  // The return word itself is kept: [a, R, b] becomes [a, R], and a program with no return word is
  // kept whole.
  return Words(program->begin(), end == program->end() ? end : end + 1);
}

struct StepTables {
  std::vector<StepRecord> records;  // one per exchange step, program order
  absl::flat_hash_map<TemplateKey, KeySlots> keys;
};

StepTables step_records(const ipu_compiler::LoweredTileProgram& program,
                        std::span<const StaticTemplateRegion> regions) {
  const auto positions = template_positions(regions);
  absl::flat_hash_map<std::size_t, std::size_t> ordinals;
  StepTables tables;
  // One record is pushed per exchange step, so the count of exchange steps is reserved up front.
  tables.records.reserve(static_cast<std::size_t>(std::ranges::count_if(
      program.steps, [](const ipu_compiler::LoweredTileStep& step) { return sc::as_exchange(step) != nullptr; })));
  for (const ipu_compiler::LoweredTileStep& step : program.steps) {
    const auto* exchange = sc::as_exchange(step);
    if (exchange == nullptr) continue;
    // The ordinal counts exchange steps within the same phase in program order: the third exchange
    // step of a phase gets 2. The same step in different instances therefore meets under one key.
    const std::size_t ordinal = ordinals[exchange->phase]++;
    // Words after the return word are never stored, so the sender patch is
    // only looked for in the words that are: a send word past the return
    // would otherwise give a patch address outside the stored program.
    StepRecord record{cut_after_return(exchange->program), std::nullopt, std::nullopt};
    if (const auto found = positions.find(exchange->phase); found != positions.end()) {
      const TemplatePosition& position = found->second;
      record.sender_patch = ipu_exchange::normalize_sender_instruction(record.words);
      record.key = TemplateKey{position.template_index, position.offset, ordinal};
      // The slots are created on first sight of the key; resizing again to the same instance count
      // leaves entries already set untouched.
      KeySlots& slots = tables.keys[*record.key];
      slots.records.resize(regions[position.template_index].instances.size());
      // This holds the index that the record is about to take, because the push_back below
      // follows.
      slots.records[position.instance] = tables.records.size();
    }
    tables.records.push_back(std::move(record));
  }
  return tables;
}

void mark_varying_keys(StepTables& tables) {
  for (auto& [key, slots] : tables.keys) {
    // Each later dereference of a record index relies on this check.
    if (std::ranges::any_of(slots.records, [](const auto& r) { return !r.has_value(); }))
      fail("template exchange sequence is incomplete");
    const Words& first = tables.records[*slots.records.front()].words;
    for (const auto& r : slots.records) {
      const Words& words = tables.records[*r].words;
      // A single differing instance makes the whole key varying.
      if (words != first) slots.varying = true;
      slots.longest = std::max(slots.longest, words.size());
    }
  }
}

// The plan area under construction.
class PlanArea {
 public:
  // Stores `words` padded with zero words to `length` at the next multiple
  // of 8; returns its address.
  std::uint32_t allocate(const Words& words, std::size_t length) {
    // A length below 2^30 words keeps 4 * length below 2^32 bytes.
    if (length >= (std::size_t{1} << 30)) throw RuntimeError::integer_conversion();
    // The cursor is rounded up to a multiple of kExchangePlanAlignment; the bytes skipped stay
    // unused.
    const std::uint64_t address =
        (cursor_ + kExchangePlanAlignment - 1) & ~std::uint64_t{kExchangePlanAlignment - 1};
    // Each word takes 4 bytes, and the padded length, not the word count, sets the end.
    const std::uint64_t end = address + 4 * std::uint64_t{length};
    if (end > std::numeric_limits<std::uint32_t>::max()) fail("exchange plan address overflow");
    Words stored = words;
    stored.resize(length, 0);
    plans_.push_back(StoredExchangePlan{static_cast<std::uint32_t>(address), std::move(stored)});
    cursor_ = end;
    return static_cast<std::uint32_t>(address);
  }

  // This is the end of the last allocated plan; run planning places its data from here on.
  std::uint32_t cursor() const { return static_cast<std::uint32_t>(cursor_); }
  std::vector<StoredExchangePlan> take_plans() && { return std::move(plans_); }

 private:
  // Allocation begins at the start of the tile's plan area.
  std::uint64_t cursor_ = ipu_exchange::tile_memory::kPlanAreaStart;
  std::vector<StoredExchangePlan> plans_;
};

std::optional<sc::SenderPatch> sender_patch_entry(const StepRecord& record, std::uint32_t plan_address) {
  if (!record.sender_patch) return std::nullopt;
  const auto [index, word] = *record.sender_patch;
  // The patch address is the byte offset of the word: a plan at 0x100 with the sender word at
  // index 3 gives 0x10C, checked so the sum stays within 32 bits.
  const auto offset = narrow<std::uint32_t>(std::uint64_t{4} * index);
  if (offset > std::numeric_limits<std::uint32_t>::max() - plan_address)
    fail("exchange plan patch address overflow");
  return sc::SenderPatch{plan_address + offset, word, narrow<std::uint16_t>(index)};
}

// A tile calls few distinct kernels many times: the names are gathered once
// each before any symbol text is built.
std::vector<std::string> kernel_symbols(const ipu_compiler::LoweredTileProgram& program,
                                        std::span<const sc::StaticTemplatePlan> plans) {
  // The views point into the program's kernel names, so the set is only used while `program` is
  // alive.
  absl::flat_hash_set<std::string_view> kernels;
  for (const ipu_compiler::LoweredTileStep& step : program.steps) {
    if (const auto* compute = sc::as_compute(step)) kernels.insert(compute->command->key->kernel);
  }
  std::vector<std::string> symbols;
  symbols.reserve(kernels.size());
  for (const std::string_view kernel : kernels) symbols.push_back(sc::kernel_symbol_name(kernel));
  for (const sc::StaticTemplatePlan& plan : plans) {
    for (std::string& symbol : template_plan_symbols(plan)) symbols.push_back(std::move(symbol));
  }
  // Sorting then removing duplicates gives a deterministic order whatever the hash-set iteration
  // order was, and drops names shared with the template plans.
  std::ranges::sort(symbols);
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  return symbols;
}

}  // namespace

TileExchangePlans plan_tile_exchange(const ipu_compiler::LoweredTileProgram& program,
                                     std::span<const StaticTemplateRegion> regions,
                                     const sc::ProfileCode* profile, bool compact_runs_allowed,
                                     bool repeated_invocations) {
  StepTables tables = step_records(program, regions);
  mark_varying_keys(tables);

  TileExchangePlans result;
  PlanArea area;
  // Programs that any step may share, by their exact words. A varying
  // template position's shared slot is rewritten per instance and padded, so
  // it never enters this table and never takes a program from it: steps that
  // do not vary never land in a slot whose words change under them.
  absl::flat_hash_map<Words, std::uint32_t> shared;
  std::vector<Words> step_words;
  std::vector<std::optional<sc::SenderPatch>> sender_patches;
  result.plan_addresses.reserve(tables.records.size());
  step_words.reserve(tables.records.size());
  sender_patches.reserve(tables.records.size());
  for (StepRecord& record : tables.records) {
    // Every record with a key was entered in tables.keys by step_records, so at() finds it.
    KeySlots* slots = record.key ? &tables.keys.at(*record.key) : nullptr;
    std::uint32_t address = 0;
    if (slots != nullptr && slots->varying) {
      // The first instance of a varying key allocates the slot padded to the longest instance:
      // instances of 5 and 7 words share one 7-word slot at one address.
      if (!slots->address) slots->address = area.allocate(record.words, slots->longest);
      address = *slots->address;
    } else if (const auto found = shared.find(record.words); found != shared.end()) {
      address = found->second;
    } else {
      address = area.allocate(record.words, record.words.size());
      shared.emplace(record.words, address);
    }
    result.plan_addresses.push_back(address);
    // The patch address is taken from whichever address the step received, so steps sharing a
    // program get the same patch address.
    sender_patches.push_back(sender_patch_entry(record, address));
    step_words.push_back(std::move(record.words));
  }
  // take_plans moves only the plan list, so area.cursor() below still reports the end of the plan
  // area.
  result.plans = std::move(area).take_plans();

  // The instances of every region are passed as one flat list of phase ranges.
  std::vector<sc::PhaseRange> instances;
  for (const StaticTemplateRegion& region : regions) {
    for (const auto& [start, end] : region.instances) instances.push_back(sc::PhaseRange{start, end});
  }
  // The compact runs are laid out from the plan-area cursor, and their end address becomes the
  // tile's plan_end.
  sc::ExchangeComputeRuns runs = sc::plan_exchange_compute_runs(program, result.plan_addresses, area.cursor(),
                                                                compact_runs_allowed, instances);
  result.compact_runs = std::move(runs.runs);
  result.plan_end = runs.end_address;

  sc::TemplatePlanningInput input{&program, result.plan_addresses, step_words, sender_patches, std::nullopt};
  if (profile != nullptr) input.profile = sc::TemplateProfileFlags{profile->before, profile->after};
  result.template_plans = sc::plan_static_templates(input, regions, 0, repeated_invocations).plans;
  result.kernel_symbols = kernel_symbols(program, result.template_plans);
  return result;
}

std::vector<std::string> template_plan_symbols(const sc::StaticTemplatePlan& plan) {
  // Gathers the symbol names used by the record words and shared values, plus the symbol of each
  // compute step's kernel, as one sorted list with no duplicates.
  absl::flat_hash_set<std::string_view> kernels;
  absl::flat_hash_set<std::string_view> names;
  for (const sc::StaticTemplateStep& step : plan.steps) {
    if (const auto* compute = std::get_if<sc::StaticTemplateStep::Compute>(&step.step))
      kernels.insert(compute->kernel);
  }
  const auto add_word = [&](const sc::StaticTemplateRecordWord& word) {
    if (const std::string* name = word.as_symbol()) names.insert(*name);
  };
  for (const sc::StaticTemplateRecord& record : plan.records) std::ranges::for_each(record, add_word);
  std::ranges::for_each(plan.shared_values, add_word);
  std::vector<std::string> symbols(names.begin(), names.end());
  for (const std::string_view kernel : kernels) symbols.push_back(sc::kernel_symbol_name(kernel));
  std::ranges::sort(symbols);
  symbols.erase(std::unique(symbols.begin(), symbols.end()), symbols.end());
  return symbols;
}

}  // namespace ipu_runtime
