#include "execution_fixture.hpp"

#include "emulated_card/kernels.hpp"
#include "ipu_common/half.hpp"
#include "ipu_exchange/programs.hpp"
#include "ipu_exchange/tile_memory_map.hpp"
#include "ipu_runtime/static_codegen/instruction_words.hpp"
#include "stand_in_sdk/entry_marker.hpp"

namespace emulated_card::test {
namespace {

using ipu_exchange::tile_memory::kWindowStart;

namespace codegen = ipu_runtime::static_codegen;

void write_entry(TileMemory& memory, std::uint32_t address, const std::string& name,
                 const std::vector<std::uint32_t>& after_marker = {}) {
  // The entry's marked code occupies up to 128 bytes; the extra words start just past its marker.
  memory.write(address, stand_in_sdk::marked_entry_code(name, 128));
  write_words(memory, address + stand_in_sdk::entry_marker_size(name), after_marker);
}

void append_step(std::vector<std::uint32_t>& code, const TestTile& tile);

std::vector<std::uint32_t> program(const TestTile& tile) {
  std::vector<std::uint32_t> code;
  // Host-run calls bracket the steps with register 2 set to 1.
  if (tile.host_phases) {
    code.push_back(codegen::encode_short_setzi(2, 1));
    code.push_back(codegen::encode_call(kHostRunEntry, codegen::kRoutineLink));
  }
  code.insert(code.end(), codegen::kBarrierPrologue.begin(), codegen::kBarrierPrologue.end());
  if (tile.compact_pairs != 0) {
    // Init takes output, left and weight in registers 2 to 4; the counter in the for statement
    // advances once per value.
    for (std::uint8_t r = 2; const std::uint32_t v : {tile.gemm_output, tile.gemm_left, tile.gemm_weight})
      code.push_back(codegen::encode_short_setzi(r++, v));
    code.push_back(codegen::encode_call(kGemmInitEntry, codegen::kKernelLink));
    // The compact run takes its pair count, run table, operands and accumulate entry in registers
    // 2 to 7.
    for (std::uint8_t r = 2; const std::uint32_t v : {tile.compact_pairs, kRunTable, tile.gemm_output,
                                                      tile.gemm_left, tile.gemm_weight, kGemmAccumulateEntry})
      code.push_back(codegen::encode_short_setzi(r++, v));
    code.push_back(codegen::encode_call(kRunEntry, codegen::kRoutineLink));
  } else {
    append_step(code, tile);
  }
  if (tile.host_phases) {
    code.push_back(codegen::encode_short_setzi(2, 1));
    code.push_back(codegen::encode_call(kHostRunEntry, codegen::kRoutineLink));
  }
  // Every program ends by branching through register 0 to the completion entry.
  code.push_back(codegen::encode_short_setzi(0, kCompleteEntry));
  code.push_back(codegen::encode_br(0));
  return code;
}

// One exchange step, then the add when the tile has one.
void append_step(std::vector<std::uint32_t>& code, const TestTile& tile) {
  // Each step enters exchange, waits at the worker barrier and then calls the plan at kPlan.
  code.push_back(codegen::kExchangeEntryWord);
  code.push_back(codegen::encode_call(kBarrierEntry, codegen::kBarrierLink));
  code.push_back(codegen::encode_call(kPlan, codegen::kKernelLink));
  if (tile.add_pairs != 0) {
    // Registers 2 and 3 both hold the destination, which is the output and first input, 4 the
    // source and 5 the pair count.
    code.push_back(codegen::encode_short_setzi(2, tile.add_destination));
    code.push_back(codegen::encode_short_setzi(3, tile.add_destination));
    code.push_back(codegen::encode_short_setzi(4, tile.add_source));
    code.push_back(codegen::encode_short_setzi(5, tile.add_pairs));
    code.push_back(codegen::encode_call(kAddEntry, codegen::kKernelLink));
  }
}

}  // namespace

void write_words(TileMemory& memory, std::uint32_t address, const std::vector<std::uint32_t>& words) {
  for (std::size_t i = 0; i < words.size(); ++i)
    memory.write_word(address + 4 * static_cast<std::uint32_t>(i), words[i]);
}

void write_halves(TileMemory& memory, std::uint32_t address, const std::vector<float>& values) {
  std::vector<std::uint8_t> bytes;
  for (float v : values) {
    const std::uint16_t h = ipu_common::f32_to_f16_bits(v);
    // Each half is stored low byte first.
    bytes.push_back(static_cast<std::uint8_t>(h));
    bytes.push_back(static_cast<std::uint8_t>(h >> 8));
  }
  memory.write(address, bytes);
}

std::vector<float> read_halves(const TileMemory& memory, std::uint32_t address, std::size_t count) {
  std::vector<std::uint8_t> bytes(2 * count);
  memory.read(address, bytes);
  std::vector<float> out;
  // Reads half i of the buffer and widens it to a float.
  for (std::size_t i = 0; i < count; ++i) out.push_back(f16_to_f32(ipu_common::f16_word_at(bytes.data(), i)));
  return out;
}

void set_layout(TileState& tile) {
  // add merges with regions already present, so the old layout is cleared first.
  tile.layout = {};
  tile.layout.add(kWindowStart, kPlan, RegionKind::Code);
  tile.layout.add(kPlan, kPlanEnd, RegionKind::Plan);
}

void install(EmulatedCard& card, const TestTile& tile) {
  set_layout(card.tile(tile.physical));
  TileMemory& memory = card.tile(tile.physical).memory;
  write_words(memory, 0x4C010, {codegen::encode_short_setzi(0, kStartEntry), codegen::encode_br(0)});
  write_entry(
      memory, kStartEntry, "veltra_static_start",
      {codegen::encode_short_setzi(1, 8), codegen::encode_short_setzi(0, kProgram), codegen::encode_br(0)});
  write_entry(memory, kCompleteEntry, "veltra_static_complete",
              {codegen::encode_short_setzi(0, kCompletionWord), codegen::encode_br(0)});
  write_entry(memory, kBarrierEntry, "veltra_static_worker_barrier");
  write_entry(memory, kAddEntry, "veltra_add_f16");
  write_entry(memory, kHostRunEntry, "veltra_static_host_run");
  write_entry(memory, kRunEntry, "veltra_static_exchange_compute_run");
  write_entry(memory, kGemmInitEntry, "veltra_gemm_f16_init_" + tile.gemm_shape);
  write_entry(memory, kGemmAccumulateEntry, "veltra_gemm_f16_accumulate_" + tile.gemm_shape);
  // The run table holds one entry, kPlan | 1, per compact pair; with no pairs nothing is written.
  write_words(memory, kRunTable, std::vector<std::uint32_t>(tile.compact_pairs, kPlan | 1));
  write_entry(memory, kRepeatEntry, "veltra_static_repeat_call");
  write_entry(memory, kSampleEntry, "veltra_static_sample_cycle");
  write_entry(memory, kSampleNextEntry, "veltra_static_sample_cycle_next");
  write_entry(memory, kTemplatePatchEntry, "veltra_static_template_patch");
  // Supplied generated code replaces the hand-built program entirely.
  if (tile.generated.empty()) {
    write_words(memory, kProgram, program(tile));
  } else {
    memory.write(kProgram, tile.generated);
  }
  write_words(memory, kPlan, tile.plan);
}

ipu_compiler::LoweredTileStep add(std::uint32_t destination, std::uint32_t source, std::uint32_t pairs) {
  ipu_compiler::SpecializationKey key;
  key.kernel = "add_f16";
  ipu_compiler::KernelCommand command;
  // Only the kernel name is set on the key before it is made.
  command.key = ipu_compiler::make_specialization_key(std::move(key));
  command.arguments = {pairs};
  command.inputs.resize(2);
  ipu_compiler::LoweredComputeCommand step;
  step.command = ipu_compiler::make_kernel_command(std::move(command));
  step.input_addresses = {destination, source};
  step.output_address = destination;
  // The destination is both the output and the first input, and the step runs in phase 1.
  step.phase = 1;
  return step;
}

void plan_neighbour_add(TestTile& sender, TestTile& receiver) {
  auto exchange = ipu_exchange::Topology::c600().point_to_point(0, 1, 2);
  // The sender reads from 0x60000 and the receiver stores at 0x50040, the addresses the header
  // comment describes.
  ipu_exchange::patch_sender_address(exchange.sender, 0x60000);
  auto receive = ipu_exchange::finalize_point_receiver(exchange.receiver, 0);
  ipu_exchange::patch_receiver_address(receive, 0x50040);
  sender.plan.assign(exchange.sender.begin(), exchange.sender.end());
  receiver.plan.assign(receive.begin(), receive.end());
  // Two pairs cover the four halves received.
  receiver.add_destination = 0x50040, receiver.add_source = 0x61000, receiver.add_pairs = 2;
}

}  // namespace emulated_card::test
