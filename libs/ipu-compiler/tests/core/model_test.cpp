// Schedule model value types: debug forms, error forms, operand sizing, shared
// kernel commands.
#include <gtest/gtest.h>

#include "ipu_compiler/core/block_placement.hpp"
#include "ipu_compiler/core/compile_error.hpp"
#include "ipu_compiler/core/row_shard_placement.hpp"
#include "ipu_compiler/core/schedule.hpp"
#include "ipu_exchange/error.hpp"
#include "support/compile_error_text.hpp"

namespace ipu_compiler {
namespace {

// Tests schedule model value types. CompileError gets message, debug and cause forms for graph,
// memory and wrapped exchange errors. Debug strings and fmt output are checked for ids, operands,
// allocation kinds and shard placements. Operand access sizes are worked out from an optional
// kernel ABI, and every SpecializationKey field must take part in equality and hashing. A copied
// Schedule shares its commands and keys until with_edit changes one of them.
TEST(CompileErrorTest, DisplayDebugAndCause) {
  const auto graph = CompileError::graph("bad \"shape\"");
  EXPECT_STREQ(graph.what(), "invalid graph: bad \"shape\"");
  // The debug form escapes the quotes inside the message.
  EXPECT_EQ(graph.debug(), "Graph(\"bad \\\"shape\\\"\")");
  EXPECT_EQ(graph.kind(), CompileError::Kind::Graph);
  EXPECT_EQ(graph.cause(), nullptr);
  EXPECT_EQ(graph.exchange_error(), nullptr);

  const auto memory = CompileError::memory("no room");
  EXPECT_STREQ(memory.what(), "SRAM allocation failed: no room");
  EXPECT_EQ(memory.debug(), "Memory(\"no room\")");
  EXPECT_EQ(memory.cause(), nullptr);

  const auto inner = ipu_exchange::ExchangeError::tile(5000);
  // The exchange kind keeps the wrapped error, which can be read both as exchange_error and as the
  // generic cause.
  const auto exchange = CompileError::exchange(inner);
  EXPECT_EQ(exchange.display(), std::string("exchange lowering failed: ") + inner.what());
  EXPECT_EQ(exchange.debug(), "Exchange(" + inner.debug() + ")");
  EXPECT_EQ(exchange.kind_name(), "Exchange");
  ASSERT_NE(exchange.exchange_error(), nullptr);
  EXPECT_EQ(*exchange.exchange_error(), inner);
  ASSERT_NE(exchange.cause(), nullptr);
  EXPECT_EQ(exchange.cause()->display(), inner.display());
  // Copies share the wrapped error and stay usable after the original goes.
  const CompileError copy = exchange;
  EXPECT_EQ(copy.debug(), exchange.debug());
}

TEST(DebugFormTest, ValueTypes) {
  EXPECT_EQ(debug_string(TensorId(7)), "TensorId(7)");
  // fmt prints a bare number, while debug_string names the type.
  EXPECT_EQ(fmt::format("{}", TensorId(7)), "7");
  EXPECT_EQ(debug_string(KernelOperand::output()), "Output");
  EXPECT_EQ(debug_string(KernelOperand::input(2)), "Input(2)");
  EXPECT_EQ(debug_string(AllocationKind::home()), "Home");
  EXPECT_EQ(debug_string(AllocationKind::home_alias(TensorId(3))), "HomeAlias { source: TensorId(3) }");
  EXPECT_EQ(debug_string(AllocationKind::exchange_staging(4)), "ExchangeStaging { phase: 4 }");
  // The address 0x50000 appears in decimal as 327680.
  const rowwise::RowShardPlacement shard{3, 0, 16, 64, TensorId(7), 0x50000};
  EXPECT_EQ(rowwise::debug_string(shard),
            "RowShardPlacement { tile: 3, row_start: 0, rows: 16, columns: 64, "
            "tensor: TensorId(7), address: 327680 }");
}

struct AccessCase {
  std::optional<KernelAbi> abi;
  KernelOperand operand;
  std::uint32_t expected;  // when no error
  const char* error;       // display text of the expected Graph error, or nullptr
};

TEST(OperandAccessBytesTest, Cases) {
  const KernelAbi sized{false, 64, 32, 16, 4, 2, 1};
  const KernelAbi zeros{};
  const KernelAbi wide_input1{false, 8, 8, 0xFFFFFFFFu, 0, 0, 1};
  const KernelAbi wide_output{false, 0xFFFFFFFFu, 8, 8, 0, 0, 0};
  // Without an ABI, every operand accesses 1 byte. With `sized`, each result is a sum of two ABI
  // values: output 64 + 4 = 68, input 0 32 + 2 = 34, input 1 16 + 1 = 17. Input 2 is beyond the
  // ABI's operands and gets 1. 0xFFFFFFFF + 1 overflows, while 0xFFFFFFFF + 0 fits.
  const AccessCase cases[] = {
      {std::nullopt, KernelOperand::output(), 1, nullptr},
      {std::nullopt, KernelOperand::input(0), 1, nullptr},
      {std::nullopt, KernelOperand::input(7), 1, nullptr},
      {sized, KernelOperand::output(), 68, nullptr},
      {sized, KernelOperand::input(0), 34, nullptr},
      {sized, KernelOperand::input(1), 17, nullptr},
      {zeros, KernelOperand::input(2), 1, nullptr},
      {zeros, KernelOperand::input(1), 0,
       "invalid graph: kernel probe_f16 has a zero-sized memory ABI operand"},
      {zeros, KernelOperand::output(), 0,
       "invalid graph: kernel probe_f16 has a zero-sized memory ABI operand"},
      {wide_input1, KernelOperand::input(1), 0,
       "invalid graph: kernel probe_f16 memory ABI operand access overflows"},
      {wide_output, KernelOperand::output(), 0xFFFFFFFFu, nullptr},
  };
  for (const AccessCase& c : cases) {
    SpecializationKey key;
    // The kernel name appears in the error text.
    key.kernel = "probe_f16";
    key.abi = c.abi;
    SCOPED_TRACE(debug_string(c.operand));
    if (c.error) {
      EXPECT_EQ(test_support::error_text_of_kind(CompileError::Kind::Graph,
                                                 [&] { (void)key.operand_access_bytes(c.operand); }),
                c.error);
    } else {
      EXPECT_EQ(key.operand_access_bytes(c.operand), c.expected);
    }
  }
}

TEST(SpecializationKeyTest, EqualityAndHashCoverEveryField) {
  SpecializationKey base{{1, 2, 3}, "gemm_f16", "blocked-gemm", KernelAbi{true, 1, 2, 3, 4, 5, 6}, 32, 6};
  // Each variant differs from base in exactly one field, one per field.
  std::vector<SpecializationKey> variants(7, base);
  variants[0].values.push_back(4);
  variants[1].kernel = "gemm_f32";
  variants[2].family = "gemm-output";
  variants[3].abi.reset();
  variants[4].abi->input_one_class = false;
  variants[5].alignment = 8;
  variants[6].worker_count = 5;
  const std::hash<SpecializationKey> hash;
  EXPECT_EQ(base, SpecializationKey(base));
  EXPECT_EQ(hash(base), hash(SpecializationKey(base)));
  for (const auto& variant : variants) {
    EXPECT_NE(variant, base);
    // Every single-field change must also change the hash.
    EXPECT_NE(hash(variant), hash(base));
  }
}

TEST(ScheduleTest, CopySharesCommandsAndEditsCopyOnWrite) {
  Schedule schedule;
  schedule.tile_count = 4;
  auto key = make_specialization_key({{16}, "copy_f16", "copy", std::nullopt, 8, 6});
  KernelCommand command{{TensorId(1)}, {3, 0, 3}, key, TensorId(2), {{"label", "copy"}}, 2};
  schedule.phases.emplace_back(Phase::Exchange{{Transfer{std::nullopt, TensorId(1), 64, 0, 2}}});
  schedule.phases.emplace_back(Phase::Compute{{make_kernel_command(command)}, 1});
  schedule.allocations.push(AllocationRecord{AllocationKind::home(), TensorId(1), 2, 0x60000, 64});
  (void)schedule.allocations.next_tensor_id();  // builds the index
  schedule.peak_sram_by_tile[2] = 64;

  Schedule copy = schedule;
  EXPECT_FALSE(copy.allocations.has_index());
  EXPECT_TRUE(schedule.allocations.has_index());
  EXPECT_EQ(copy.allocations.records(), schedule.allocations.records());
  EXPECT_EQ(copy.peak_sram_by_tile, schedule.peak_sram_by_tile);
  ASSERT_TRUE(copy.phases[1].is_compute());
  // The copied phases hold commands and transfers equal to the original's.
  EXPECT_EQ(copy.phases[1].compute().commands[0], schedule.phases[1].compute().commands[0]);
  EXPECT_EQ(copy.phases[0].exchange().transfers, schedule.phases[0].exchange().transfers);

  // Editing through the copy, including the nested key, must leave the original command and key
  // unchanged.
  with_edit(copy.phases[1].compute().commands[0], [](KernelCommand& c) {
    c.metadata.clear();
    with_edit(c.key, [](SpecializationKey& k) { k.values.clear(); });
  });
  const auto& original = *schedule.phases[1].compute().commands[0];
  EXPECT_EQ(original.metadata.at("label"), "copy");
  EXPECT_EQ(original.key->values, std::vector<std::uint64_t>{16});
  EXPECT_TRUE(copy.phases[1].compute().commands[0]->metadata.empty());
  EXPECT_TRUE(copy.phases[1].compute().commands[0]->key->values.empty());
}

}  // namespace
}  // namespace ipu_compiler
