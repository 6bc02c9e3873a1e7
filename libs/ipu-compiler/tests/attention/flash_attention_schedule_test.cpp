// The fragment a flash attention plan builds: allocations, waves of K/V
// transfers, and the codelet calls with their keys and metadata.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "attention_fixture.hpp"
#include "ipu_compiler/attention/flash_attention.hpp"

namespace ipu_compiler::attention {
namespace {

using test::config_of;

// One batch, two heads of dimension 256 (D = 256), 13 query rows in blocks of
// 7 and 6 (tasks on tiles 0..3), 40 key rows in blocks of 14, 13, 13 rows
// (C = 16, 8192 bytes per block, two K/V pairs per wave: two waves).
FlashAttentionConfig two_wave_config() {
  // Read through the note above: one batch, 13 query rows, two heads, D = 256 and four tiles. With
  // blocks of 7, the 13 rows split into 7 + 6, giving two query blocks per head and four tasks.
  FlashAttentionConfig config = config_of(1, 13, 2, 256, 4);
  config.sequence_length = 40;
  config.query_block_rows = 7;
  // Each key block is stored at C = 16 columns even when it holds only 13 or 14 rows. So every K
  // or V block is 16 × 256 × 2 = 8192 bytes, the size transfers_of expects.
  config.key_block_rows = 16;
  return config;
}

// A flat copy of the Transfer fields the wave tests compare. The defaulted equality lets a whole
// expected vector be checked in one EXPECT_EQ, in transfer order.
struct TransferView {
  std::uint64_t tensor;
  std::uint16_t source, destination;
  std::uint32_t staging;
  friend bool operator==(const TransferView&, const TransferView&) = default;
};

std::vector<TransferView> transfers_of(const Phase& phase) {
  std::vector<TransferView> out;
  for (const Transfer& t : phase.exchange().transfers) {
    // Every transfer in this plan moves one whole K or V block. A mismatch is reported, but the
    // view is still built and compared.
    EXPECT_EQ(t.bytes, 8192u);
    // A transfer without a staging address shows as 0 here.
    out.push_back({t.tensor.value, t.source, t.destination, t.staging.value_or(0)});
  }
  return out;
}

std::vector<std::string> kernels_of(const Phase& phase) {
  std::vector<std::string> out;
  // Gives one kernel name per command, in the order the compute phase issues them.
  for (const KernelCommandPtr& c : phase.compute().commands) out.push_back(c->key->kernel);
  return out;
}

TEST(FlashAttentionSchedule, StreamsKeyValueBlocksInWavesThroughTheExchangeWindow) {
  const FlashAttentionPlan plan = plan_flash_attention(two_wave_config());
  // Two heads × two query blocks give four tasks, and two heads × three key blocks give six K/V
  // blocks.
  ASSERT_EQ(plan.tasks.size(), 4u);
  ASSERT_EQ(plan.key_value_blocks.size(), 6u);
  // Head 0's blocks on tiles 0, 1, 0 (ids 20..25), head 1's on 2, 3, 2 (26..31).
  ASSERT_EQ(plan.schedule.phases.size(), 5u);
  // Each block goes from its home tile to the other task tile of its head (0 to 1 and 1 to 0, 2 to
  // 3 and 3 to 2), never to its own tile. Staging slots step by 0x2000 = 8192 bytes, one block
  // each, so a wave fills four slots on a destination tile: two K/V pairs. Head 1 reuses head 0's
  // slot addresses because its destinations are other tiles.
  EXPECT_EQ(transfers_of(plan.schedule.phases[0]), (std::vector<TransferView>{{20, 0, 1, 0x50000},
                                                                              {21, 0, 1, 0x52000},
                                                                              {26, 2, 3, 0x50000},
                                                                              {27, 2, 3, 0x52000},
                                                                              {22, 1, 0, 0x54000},
                                                                              {23, 1, 0, 0x56000},
                                                                              {28, 3, 2, 0x54000},
                                                                              {29, 3, 2, 0x56000}}));
  // The second wave restarts at the window's base.
  EXPECT_EQ(transfers_of(plan.schedule.phases[2]),
            (std::vector<TransferView>{
                {24, 0, 1, 0x50000}, {25, 0, 1, 0x52000}, {30, 2, 3, 0x50000}, {31, 2, 3, 0x52000}}));
  // Phases alternate exchange then compute for each wave (0 and 1, then 2 and 3), and a final
  // compute phase 4 follows. Each compute phase's operation number equals its phase index.
  for (std::size_t p : {1u, 3u, 4u}) {
    EXPECT_EQ(plan.schedule.phases[p].compute().operation, p);
  }
  // Wave 0 holds key blocks 0 and 1: 2 blocks × 4 tasks × 4 commands (QK, softmax, PV, merge) =
  // 32.
  EXPECT_EQ(plan.schedule.phases[1].compute().commands.size(), 2u * 4 * 4);
  // Wave 1 holds only block 2: 1 × 4 × 4 = 16.
  EXPECT_EQ(plan.schedule.phases[3].compute().commands.size(), 1u * 4 * 4);
  // The last phase only converts output, with one conversion command per task.
  EXPECT_EQ(kernels_of(plan.schedule.phases[4]), std::vector<std::string>(4, "attention_f32_to_f16"));
}

TEST(FlashAttentionSchedule, NamesKernelsBySizeVariantAndMergeStage) {
  const FlashAttentionPlan plan = plan_flash_attention(two_wave_config());
  // Commands come in groups of four per (key block, task) pair, block-major. Group g is key block
  // g / 4 and task g % 4, so commands 20..23 (group 5) are block 1 against task 1.
  const std::vector<std::string> kernels = kernels_of(plan.schedule.phases[1]);
  // Key block 0 (14 rows, the largest) for task 0 (7 rows, the largest) ...
  EXPECT_EQ(std::vector<std::string>(kernels.begin(), kernels.begin() + 4),
            (std::vector<std::string>{
                "attention_qk_init_large_rows", "attention_softmax_large_query_large_key_f16",
                "attention_pv_init_large_rows", "attention_merge_large_query_initial_block_f16"}));
  // ... and key block 1 (13 rows) for task 1 (6 rows).
  EXPECT_EQ(std::vector<std::string>(kernels.begin() + 20, kernels.begin() + 24),
            (std::vector<std::string>{
                "attention_qk_init_small_rows", "attention_softmax_small_query_small_key_f16",
                "attention_pv_init_small_rows", "attention_merge_small_query_middle_block_f16"}));
  // Command 3 of phase 3 is task 0's merge against block 2, the last key block, so it uses the
  // final-block variant. Block 0 used the initial variant and block 1 the middle one.
  EXPECT_EQ(kernels_of(plan.schedule.phases[3])[3], "attention_merge_large_query_final_block_f16");

  // Three phases leave room for only one exchange and compute pair plus the output phase. The
  // merge there uses the single-block variant.
  const FlashAttentionPlan single = plan_flash_attention(config_of(1, 27, 16, 64, 64));
  ASSERT_EQ(single.schedule.phases.size(), 3u);
  EXPECT_EQ(kernels_of(single.schedule.phases[1])[3], "attention_merge_large_query_single_block_f16");
}

TEST(FlashAttentionSchedule, CommandsCarryOperandsValuesAbiAndMetadata) {
  const FlashAttentionPlan plan = plan_flash_attention(two_wave_config());
  // Task 1 (tile 1, rows 7..13, tensors 5..9) against key block 1 of head 0
  // (rows 14..27, key 22, value 23, stored on tile 1 itself).
  const auto& commands = plan.schedule.phases[1].compute().commands;
  // Group 5 of phase 1 is key block 1 against task 1, following the block-major order shown above.
  const KernelCommand& qk = *commands[20];
  const KernelCommand& softmax = *commands[21];
  const KernelCommand& pv = *commands[22];
  const KernelCommand& merge = *commands[23];
  const std::map<std::string, std::string> block_metadata = {
      {"batch", "0"},           {"head", "0"},       {"sequence_length", "40"}, {"head_dimension", "256"},
      {"query_row_start", "7"}, {"query_rows", "6"}, {"key_row_start", "14"},   {"key_rows", "13"},
      {"causal", "false"}};
  // Copies the shared block metadata and adds the per-kernel label. Softmax, PV and merge use this
  // form, while QK carries a shorter map.
  auto with_label = [&](const char* label) {
    auto out = block_metadata;
    out["label"] = label;
    return out;
  };
  for (const KernelCommand* c : {&qk, &softmax, &pv, &merge}) {
    // Key block 1 lives on tile 1, the same tile as task 1, so all four commands run there and
    // read the block in place.
    EXPECT_EQ(c->tile, 1);
    EXPECT_TRUE(c->arguments.empty());
    EXPECT_EQ(c->key->alignment, 8u);
    EXPECT_EQ(c->key->worker_count, 6);
  }

  // Task 1's tensors are query 5, accumulator 6, scores 7, weights 8 and output 9. QK reads the
  // query and key 22 and writes the scores tensor.
  EXPECT_EQ(qk.inputs, (std::vector<TensorId>{TensorId{5}, TensorId{22}}));
  EXPECT_EQ(qk.output, TensorId{7});
  // The values are query rows, D and the padded key columns C = 16, not the 13 real key rows.
  EXPECT_EQ(qk.key->values, (std::vector<std::uint64_t>{6, 256, 16}));
  // Row ranges are start-end with an exclusive end: 7 + 6 = 13 and 14 + 13 = 27.
  EXPECT_EQ(qk.key->family, "attention-qk-batch-0-head-0-queries-7-13-keys-14-27");
  // The byte counts are 6 × 16 × 2 = 192 for the score block, 6 × 256 × 2 = 3072 for the query
  // block and 8192 for the whole K block.
  EXPECT_EQ(qk.key->abi, (KernelAbi{false, 6 * 16 * 2, 6 * 256 * 2, 8192, 0, 16, 0}));
  EXPECT_EQ(qk.metadata, (std::map<std::string, std::string>{{"label", "FlashAttention QK AMP"},
                                                             {"batch", "0"},
                                                             {"head", "0"},
                                                             {"query_rows", "6"},
                                                             {"key_rows", "13"}}));

  // Softmax reads the scores tensor as both of its inputs and writes the weights tensor.
  EXPECT_EQ(softmax.inputs, (std::vector<TensorId>{TensorId{7}, TensorId{7}}));
  EXPECT_EQ(softmax.output, TensorId{8});
  // Unlike QK, softmax counts the 13 real key rows rather than C.
  EXPECT_EQ(softmax.key->values, (std::vector<std::uint64_t>{6, 13}));
  EXPECT_EQ(softmax.key->family, "attention-softmax-batch-0-head-0-queries-7-13-keys-14-27");
  EXPECT_FALSE(softmax.key->abi.has_value());
  EXPECT_EQ(softmax.metadata, with_label("FlashAttention block softmax"));

  EXPECT_EQ(pv.inputs, (std::vector<TensorId>{TensorId{8}, TensorId{23}}));
  // PV writes its 6 × 256 result back into scores tensor 7. That is why the scores allocation
  // below is sized 6 × 256 × 2 bytes.
  EXPECT_EQ(pv.output, TensorId{7});
  EXPECT_EQ(pv.key->values, (std::vector<std::uint64_t>{6, 16, 256}));
  EXPECT_EQ(pv.key->family, "attention-pv-batch-0-head-0");
  // The two size fields swap relative to QK because PV's output and first input swap shapes: 3072
  // bytes for the 6 × 256 result and 192 for the 6 × 16 weights.
  EXPECT_EQ(pv.key->abi, (KernelAbi{false, 6 * 256 * 2, 6 * 16 * 2, 8192, 0, 16, 0}));
  EXPECT_EQ(pv.metadata, with_label("FlashAttention PV AMP"));

  EXPECT_EQ(merge.inputs, (std::vector<TensorId>{TensorId{7}, TensorId{8}}));
  // Merge reads the PV result and the weights and writes accumulator 6.
  EXPECT_EQ(merge.output, TensorId{6});
  EXPECT_EQ(merge.key->values, (std::vector<std::uint64_t>{6, 256}));
  EXPECT_EQ(merge.key->family, "attention-merge-batch-0-head-0");
  EXPECT_FALSE(merge.key->abi.has_value());
  EXPECT_EQ(merge.metadata, with_label("FlashAttention FP32 block merge"));

  // Phase 4 holds one conversion per task in task order, so index 1 is task 1.
  const KernelCommand& final = *plan.schedule.phases[4].compute().commands[1];
  EXPECT_EQ(final.tile, 1);
  EXPECT_EQ(final.inputs, (std::vector<TensorId>{TensorId{6}, TensorId{5}}));
  EXPECT_EQ(final.output, TensorId{9});
  // The argument is 6 × 256 / 2 = 768, half the element count of the 6 × 256 output.
  EXPECT_EQ(final.arguments, (std::vector<std::uint32_t>{6 * 256 / 2}));
  EXPECT_EQ(final.key->values, (std::vector<std::uint64_t>{6, 256}));
  // This family has no kernel prefix and no key range. It names only batch, head and query rows
  // 7-13.
  EXPECT_EQ(final.key->family, "batch-0-head-0-queries-7-13");
  EXPECT_EQ(final.key->alignment, 8u);
  EXPECT_EQ(final.key->worker_count, 6);
  EXPECT_EQ(final.metadata, (std::map<std::string, std::string>{{"label", "Attention FP16 output"},
                                                                {"batch", "0"},
                                                                {"head", "0"},
                                                                {"query_row_start", "7"},
                                                                {"query_rows", "6"}}));
}

TEST(FlashAttentionSchedule, AllocatesTaskRegionsThenBlocksWithTheirLifetimes) {
  const FlashAttentionPlan plan = plan_flash_attention(two_wave_config());
  const auto& records = plan.schedule.allocations.records();
  // Each task has five records (query, accumulator, scores, weights, output), stored task-major,
  // and each K/V block adds two: 4 × 5 + 6 × 2 = 32.
  ASSERT_EQ(records.size(), 4u * 5 + 6 * 2);
  // Task 1: 6 rows, D = 256, d = 256, C = 16.
  const AttentionTaskPlacement& task = plan.tasks[1];
  struct Expected {
    TensorId tensor;
    std::uint32_t address, bytes;
    std::uint64_t from;
  };
  // An accumulator row takes 4 bytes per element plus 8: 6 × (4 × 256 + 8) = 6192. Scores sit at
  // the fixed 0x80000 and hold PV's 6 × 256 FP16 result. Weights take 16 padded columns at 2 bytes
  // plus 8 bytes per row.
  const std::vector<Expected> expected = {
      {task.query, task.query_address, 6 * 256 * 2, 0},
      {task.accumulator, task.accumulator_address, 6 * (4 * 256 + 8), 0},
      {task.scores, 0x80000, 6 * 2 * 256, 0},
      {task.weights, task.weights_address, 6 * (2 * 16 + 8), 0},
      {task.output, task.output_address, 6 * 256 * 2, 4},  // last phase only
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Task 1's records start at 1 × 5 = 5.
    const AllocationRecord& r = records[5 + i];
    EXPECT_TRUE(r.kind.is_home());
    EXPECT_EQ(r.tensor, expected[i].tensor) << i;
    EXPECT_EQ(r.tile, 1);
    EXPECT_EQ(r.address, expected[i].address) << i;
    EXPECT_EQ(r.bytes, expected[i].bytes) << i;
    EXPECT_EQ(r.live_from, expected[i].from) << i;
    // Every record stays live until 5, the number of phases. Only the output starts late, at
    // conversion phase 4.
    EXPECT_EQ(r.live_until, 5u) << i;
  }
  const AttentionKeyValuePlacement& block = plan.key_value_blocks[1];
  // Block records follow the 20 task records, two per block, so block 1's K and V are records 22
  // and 23. Both sit on tile 1 for the whole plan.
  EXPECT_EQ(records[22],
            (AllocationRecord{AllocationKind::home(), block.key, 1, block.key_address, 8192, 0, 5}));
  EXPECT_EQ(records[23],
            (AllocationRecord{AllocationKind::home(), block.value, 1, block.value_address, 8192, 0, 5}));
}

TEST(TaskMetadata, ListsTheTaskAndKeyBlock) {
  AttentionTaskPlacement task;
  task.batch = 1;
  task.head = 15;
  task.query_row_start = 720;
  task.query_rows = 9;
  // The argument order, read off the expected map, is key_row_start 92, key_rows 91, sequence
  // length 729, head dimension 72, then the label. Causal is reported as false.
  EXPECT_EQ(task_metadata(task, 92, 91, 729, 72, "FlashAttention PV AMP"),
            (std::map<std::string, std::string>{{"label", "FlashAttention PV AMP"},
                                                {"batch", "1"},
                                                {"head", "15"},
                                                {"sequence_length", "729"},
                                                {"head_dimension", "72"},
                                                {"query_row_start", "720"},
                                                {"query_rows", "9"},
                                                {"key_row_start", "92"},
                                                {"key_rows", "91"},
                                                {"causal", "false"}}));
}

}  // namespace
}  // namespace ipu_compiler::attention
