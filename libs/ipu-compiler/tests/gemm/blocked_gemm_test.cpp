/*
 * Tests how plan_blocked_gemm splits a GEMM into row, inner and column blocks, and turns the jobs
 * into waves on the tiles. Each wave has sub-waves, each an operand exchange followed by a
 * compute, and ends with a store exchange and a copy compute. The tests check tile and staging
 * addresses, codelet keys and arguments, accumulator and view lifetimes, the refusals, and
 * remap_gemm_tensors' shifting of tensor ids. The arithmetic in the tests reads config's arguments
 * as: rows, inner size, columns, column block, inner block, maximum rows per row block, tile
 * count, then an optional data type.
 */
#include "ipu_compiler/gemm/blocked_gemm.hpp"

#include <gtest/gtest.h>

#include <set>

#include "gemm_test_support.hpp"

namespace ipu_compiler {
namespace {

using gemm_test::config;
using test_support::error_text_of_kind;
using Kind = CompileError::Kind;

// Kernel names of a compute phase's commands, in order. Every command must have a key.
std::vector<std::string> kernels(const Phase& phase) {
  std::vector<std::string> out;
  for (const auto& command : phase.compute().commands) out.push_back(command->key->kernel);
  return out;
}

// A tensor can have several records, such as an accumulator and views of it. This returns all of
// them in record order.
std::vector<AllocationRecord> records_of(const Schedule& schedule, std::uint64_t tensor) {
  std::vector<AllocationRecord> out;
  for (const auto& record : schedule.allocations.records()) {
    if (record.tensor.value == tensor) out.push_back(record);
  }
  return out;
}

TEST(BlockedGemm, RowBlocksAreBalancedAndPickTheirCodelets) {
  struct Case {
    std::uint16_t rows;
    std::vector<std::uint16_t> starts, heights;
    std::vector<std::string> kernels;
  };
  // 25 rows with at most 16 per block need two blocks, balanced as 13 + 12. A 13-row block takes
  // the large-rows codelet and a 12-row block the small-rows one.
  const std::vector<Case> cases = {
      {25, {0, 13}, {13, 12}, {"gemm_f16_init_large_rows", "gemm_f16_init_small_rows"}},
      {24, {0, 12}, {12, 12}, {"gemm_f16_init_small_rows", "gemm_f16_init_small_rows"}},
  };
  for (const auto& c : cases) {
    const auto plan = plan_blocked_gemm(config(c.rows, 16, 32, 32, 16, 16, 4));
    std::vector<std::uint16_t> starts, heights;
    for (const auto& block : plan.left_blocks) {
      starts.push_back(block.row_start);
      heights.push_back(block.rows);
    }
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(heights, c.heights);
    // One wave with one sub-wave: operand exchange, GEMM compute, store exchange, store compute.
    ASSERT_EQ(plan.schedule.phases.size(), 4u);
    EXPECT_EQ(kernels(plan.schedule.phases[1]), c.kernels);
    EXPECT_EQ(plan.output_blocks[0].rows, c.heights[0]);
  }
  // 23 rows balance as 12 + 11, and 11 is below the minimum of 12.
  EXPECT_EQ(error_text_of_kind(Kind::Graph, [] { plan_blocked_gemm(config(23, 16, 32, 32, 16, 16, 4)); }),
            "invalid graph: blocked GEMM requires at least 12 rows in every balanced row shard");
}

// The vision tower's attention projection shape over the full card.
TEST(BlockedGemm, SiglipShapeRunsInOneWaveOfSixSubWaves) {
  // 1026 jobs (57 x 18) fit on 1472 tiles, so there is one wave. 18 inner blocks at three per
  // sub-wave give six sub-waves, and 6 x 2 + 2 store phases make 14.
  const auto plan = plan_blocked_gemm(config(729, 1152, 1152, 64, 64, 13, 1472));
  const auto& phases = plan.schedule.phases;
  // 57 row blocks (45 of 13 rows, 12 of 12), 18 inner and 18 column blocks.
  EXPECT_EQ(plan.left_blocks.size(), 57u * 18);
  EXPECT_EQ(plan.right_blocks.size(), 18u * 18);
  EXPECT_EQ(plan.output_blocks.size(), 57u * 18);
  // 729 = 45 x 13 + 12 x 12, so the 13-row blocks come first and block row 45 starts at row 585.
  EXPECT_EQ(plan.left_blocks[44 * 18].rows, 13);
  EXPECT_EQ(plan.left_blocks[45 * 18].rows, 12);
  EXPECT_EQ(plan.left_blocks[45 * 18].row_start, 45 * 13);
  // A_max 1664 + B 8192 = slot 9856, three inner blocks per sub-wave.
  ASSERT_EQ(phases.size(), 14u);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    EXPECT_EQ(phases[p].is_compute(), p % 2 == 1);
    if (phases[p].is_compute()) {
      EXPECT_EQ(phases[p].compute().operation, p);
    }
  }
  const auto& first = phases[0].exchange().transfers;
  // Transfers are ordered by slot, then job, then operand A before B. Index slot x 2052 + job x 2
  // + operand lands at 0x50000 + slot x 9856, plus 1664 for B.
  ASSERT_EQ(first.size(), 3u * 1026 * 2);  // no operand is homed on a consumer
  EXPECT_EQ(first[0].staging, 0x50000u);
  EXPECT_EQ(first[0].bytes, 1664u);
  EXPECT_EQ(first[1].staging, 0x50000u + 1664);
  EXPECT_EQ(first[1].bytes, 8192u);
  EXPECT_EQ(first[2 * 1026].staging, 0x50000u + 9856);
  EXPECT_EQ(first[4 * 1026 + 1].staging, 0x50000u + 2 * 9856 + 1664);
  for (const auto& transfer : first) EXPECT_NE(transfer.source, transfer.destination);
  EXPECT_EQ(phases[1].compute().commands.size(), 3u * 1026);
  // Job 0's block has 13 rows and the last job's has 12, so the codelet changes within one phase.
  // The first sub-wave initialises the accumulators; later sub-waves accumulate into them.
  EXPECT_EQ(phases[1].compute().commands[0]->key->kernel, "gemm_f16_init_large_rows");
  EXPECT_EQ(phases[3].compute().commands[0]->key->kernel, "gemm_f16_accumulate_large_rows");
  EXPECT_EQ(phases[3].compute().commands.back()->key->kernel, "gemm_f16_accumulate_small_rows");

  // Accumulators live through the sub-waves and the store exchange.
  const auto accumulator = records_of(plan.schedule, 1026 + 324 + 1026);
  ASSERT_EQ(accumulator.size(), 1u);
  EXPECT_EQ(accumulator[0].address, 0x80000u);
  EXPECT_EQ(accumulator[0].live_from, 0u);
  EXPECT_EQ(accumulator[0].live_until, 13u);

  // One chunk per job (at most 129 rows of 128 bytes).
  const auto& store = phases[12].exchange().transfers;
  ASSERT_EQ(store.size(), 1026u);
  EXPECT_EQ(store[0].staging, 0x50000u);
  // A 64-column FP16 row is 128 bytes, so a 13-row block is one 1664-byte chunk.
  EXPECT_EQ(store[0].bytes, 13u * 128);
  EXPECT_EQ(store[0].destination, 1);
  // In these checks, job j's output home is on tile j + 1, and its store runs from tile j to that
  // tile.
  EXPECT_EQ(store[1025].source, 1025);
  EXPECT_EQ(store[1025].destination, 1026);
  const auto& copy = *phases[13].compute().commands[0];
  EXPECT_EQ(copy.key->kernel, "copy_u64");
  EXPECT_EQ(copy.arguments, (std::vector<std::uint32_t>{208, 34, 4}));
  EXPECT_EQ(copy.tile, 1);

  // Job (r, c) runs on tile r x 18 + c. No left block sits on a tile of its row's jobs and no
  // right block on a tile of its column's jobs, so every operand is sent.
  for (const auto& block : plan.left_blocks) {
    for (std::uint32_t c = 0; c < 18; ++c) EXPECT_NE(block.tile, block.block_row * 18 + c);
  }
  for (const auto& block : plan.right_blocks) {
    for (std::uint32_t r = 0; r < 57; ++r) EXPECT_NE(block.tile, r * 18 + block.block_column);
  }
  // The plan leaves the per-tile peak map empty and builds no allocation index.
  EXPECT_TRUE(plan.schedule.peak_sram_by_tile.empty());
  EXPECT_EQ(plan.schedule.tile_count, 1472);
  EXPECT_FALSE(plan.schedule.allocations.has_index());
}

TEST(BlockedGemm, PartialLastWaveAndShortLastSubWave) {
  // 2 row blocks x 3 column blocks = 6 jobs on 4 tiles: waves of 4 and 2.
  // Slot 2304 + 12288 = 14592 bytes: two of the three inner blocks per sub-wave.
  const auto plan = plan_blocked_gemm(config(24, 288, 192, 64, 96, 12, 4));
  const auto& phases = plan.schedule.phases;
  ASSERT_EQ(phases.size(), 12u);
  // With two of three inner blocks per sub-wave, each wave's first sub-wave issues 2 commands per
  // job and its second issues 1. Wave 0 has 4 jobs and wave 1 has 2.
  EXPECT_EQ(phases[1].compute().commands.size(), 2u * 4);
  EXPECT_EQ(phases[3].compute().commands.size(), 1u * 4);
  EXPECT_EQ(phases[7].compute().commands.size(), 2u * 2);
  EXPECT_EQ(phases[9].compute().commands.size(), 1u * 2);
  EXPECT_EQ(phases[3].compute().commands[0]->key->kernel, "gemm_f16_accumulate_small_rows");
  for (const auto& transfer : phases[2].exchange().transfers) {
    // Every staged operand stays within the two slots of 14592 bytes.
    EXPECT_EQ(transfer.staging.value() < 0x50000u + 14592, true);
  }
  // Accumulator ids follow 6 left blocks (2 x 3), 9 right blocks (3 x 3) and 6 output blocks.
  const std::uint64_t accumulators = 6 + 9 + 6;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> lives;
  for (std::uint64_t j = 0; j < 6; ++j) {
    const auto records = records_of(plan.schedule, accumulators + j);
    ASSERT_EQ(records.size(), 1u);
    lives.emplace_back(records[0].live_from, records[0].live_until);
    // Wave 1's jobs 4 and 5 reuse tiles 0 and 1.
    EXPECT_EQ(records[0].tile, j % 4);
  }
  // Each accumulator lives from its wave's first phase to the last; wave 1 spans phases 6 to 11.
  EXPECT_EQ(lives, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                       {0, 5}, {0, 5}, {0, 5}, {0, 5}, {6, 11}, {6, 11}}));
  const auto& store = phases[10].exchange().transfers;
  ASSERT_EQ(store.size(), 2u);
  EXPECT_EQ(store[0].tensor.value, 6 + 9 + 18 + 2 * 4);
  EXPECT_EQ(store[0].source, 0);
  EXPECT_EQ(store[0].destination, 1);
  EXPECT_EQ(store[1].destination, 2);
  // The staged chunk is a view of the accumulator, then of the output block.
  const auto chunk = records_of(plan.schedule, 6 + 9 + 18 + 2 * 4);
  ASSERT_EQ(chunk.size(), 2u);
  // The chunk's first record aliases job 4's accumulator from the store exchange (phase 10). Its
  // second aliases output block 4's home on tile 1 from the store compute (phase 11).
  EXPECT_EQ(chunk[0].kind, AllocationKind::home_alias(TensorId(accumulators + 4)));
  EXPECT_EQ(chunk[0].live_from, 10u);
  EXPECT_EQ(chunk[1].kind, AllocationKind::home_alias(plan.output_blocks[4].tensor));
  EXPECT_EQ(chunk[1].address, plan.output_blocks[4].address);
  EXPECT_EQ(chunk[1].tile, 1);
  EXPECT_EQ(chunk[1].live_from, 11u);
}

TEST(BlockedGemm, LargeBlocksAreStoredInTwoChunks) {
  // 128-column FP16 blocks: 256-byte rows, 64 rows per chunk; 100 rows -> 64 + 36.
  auto request = config(100, 16, 128, 128, 16, 100, 2);
  const auto plan = plan_blocked_gemm(request);
  const auto& store = plan.schedule.phases[2].exchange().transfers;
  ASSERT_EQ(store.size(), 2u);
  // The first chunk takes the full 64 x 256 bytes and the second the remaining 36 rows. The second
  // is staged right after the first.
  EXPECT_EQ(store[0].bytes, 64u * 256);
  EXPECT_EQ(store[1].bytes, 36u * 256);
  EXPECT_EQ(store[1].staging, 0x50000u + 64 * 256);
  EXPECT_EQ(store[0].tensor.value, 1 + 1 + 1 * 3 + 0);
  EXPECT_EQ(store[1].tensor.value, 1 + 1 + 1 * 3 + 1);
  const auto tail = records_of(plan.schedule, 6);
  ASSERT_EQ(tail.size(), 2u);
  // The tail chunk's two views are both 64 x 256 bytes into their base: the accumulator at 0x80000
  // and the output home.
  EXPECT_EQ(tail[0].address, 0x80000u + 64 * 256);
  EXPECT_EQ(tail[1].address, plan.output_blocks[0].address + 64 * 256);
}

TEST(BlockedGemm, ConsumerOfEveryTileReadsItsOperandInPlace) {
  // One row block, four column blocks on four tiles: the A block is consumed
  // everywhere, so it goes to the least-loaded tile (0) and job 0 reads it there.
  const auto plan = plan_blocked_gemm(config(12, 16, 128, 32, 16, 12, 4));
  EXPECT_EQ(plan.left_blocks[0].tile, 0);
  std::vector<std::uint16_t> right_tiles;
  for (const auto& block : plan.right_blocks) right_tiles.push_back(block.tile);
  // Right blocks go to tiles 1, 2, 3 and then 0, where the left block already sits.
  EXPECT_EQ(right_tiles, (std::vector<std::uint16_t>{1, 2, 3, 0}));
  const auto& transfers = plan.schedule.phases[0].exchange().transfers;
  // 4 jobs x 2 operands, minus job 0's left block read in place, make 7 transfers.
  ASSERT_EQ(transfers.size(), 7u);
  EXPECT_EQ(transfers[0].tensor, plan.right_blocks[0].tensor);
  EXPECT_EQ(transfers[0].destination, 0);
  // Job 0's right block is staged after the 384-byte left slot (12 x 16 x 2), even though that
  // slot is unused.
  EXPECT_EQ(transfers[0].staging, 0x50000u + 384);
  EXPECT_EQ(plan.right_blocks[1].address, gemm_test::kDataBase);
  // On tile 0, right block 3 is homed after the 384-byte left block.
  EXPECT_EQ(plan.right_blocks[3].address, gemm_test::kDataBase + 384);
}

TEST(BlockedGemm, SingleTileKeepsEverythingInPlace) {
  const auto plan = plan_blocked_gemm(config(24, 32, 64, 32, 16, 12, 1));
  const auto& phases = plan.schedule.phases;
  // 2 row blocks x 2 column blocks give four jobs. Each job's two inner blocks fit in one
  // sub-wave, so every wave has four phases.
  ASSERT_EQ(phases.size(), 4u * 4);  // four one-job waves
  for (const auto& phase : phases) {
    if (phase.is_exchange()) {
      EXPECT_TRUE(phase.exchange().transfers.empty());
    }
  }
  for (const auto& record : plan.schedule.allocations.records()) EXPECT_EQ(record.tile, 0);
  // Wave 1 (job 1): store exchange 6, store compute 7. The copy reads a view
  // of the accumulator and writes the staged chunk's view of the output.
  const auto& copy = *phases[7].compute().commands.at(0);
  const std::uint64_t a = 4, b = 4, c = 4;
  // With 4 left, 4 right and 4 output blocks, job 1's accumulator is id a + b + c + 1. The copy
  // reads the view at a + b + 5c + 2 twice and writes id a + b + 3c + 2.
  EXPECT_EQ(copy.inputs, (std::vector<TensorId>{TensorId(a + b + 5 * c + 2), TensorId(a + b + 5 * c + 2)}));
  EXPECT_EQ(copy.output, TensorId(a + b + 3 * c + 2));
  const auto read = records_of(plan.schedule, a + b + 5 * c + 2);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].kind, AllocationKind::home_alias(TensorId(a + b + c + 1)));
  EXPECT_EQ(read[0].address, 0x80000u);
  EXPECT_EQ(read[0].live_from, 7u);
  // The read view lives only across the store compute, phase 7 to 8.
  EXPECT_EQ(read[0].live_until, 8u);
  const auto accumulator = records_of(plan.schedule, a + b + c + 1);
  ASSERT_EQ(accumulator.size(), 1u);
  EXPECT_EQ(accumulator[0].live_from, 4u);
  EXPECT_EQ(accumulator[0].live_until, 8u);
}

TEST(BlockedGemm, NativeFp8ProductScale) {
  auto request = config(12, 32, 32, 32, 32, 12, 2, GemmDataType::F8F143);
  request.input_scale = -20;
  request.weight_scale = -12;
  const auto plan = plan_blocked_gemm(request);
  const auto& gemm = *plan.schedule.phases[1].compute().commands[0];
  EXPECT_EQ(gemm.key->kernel, "gemm_f8_init_small_rows");
  // The product scale is -20 + -12 = -32, held as a six-bit two's-complement value: 32. The sum 11
  // + 20 = 31 is the largest positive value. The sum -33 falls below -32 and is refused.
  EXPECT_EQ(gemm.arguments, (std::vector<std::uint32_t>{32}));
  ASSERT_TRUE(gemm.key->abi.has_value());
  // FP8 operands take one byte per element. The output access is 12 rows of 64 bytes.
  EXPECT_EQ(gemm.key->abi->input0_access, 12u * 32);
  EXPECT_EQ(gemm.key->abi->input1_access, 32u * 32);
  EXPECT_EQ(gemm.key->abi->output_access, 12u * 64);
  request.weight_scale = 11;
  request.input_scale = 20;
  EXPECT_EQ(plan_blocked_gemm(request).schedule.phases[1].compute().commands[0]->arguments,
            (std::vector<std::uint32_t>{31}));
  request.input_scale = -20;
  request.weight_scale = -13;
  EXPECT_EQ(error_text_of_kind(Kind::Graph, [&] { plan_blocked_gemm(request); }),
            "invalid graph: native FP8 GEMM product scale is outside the hardware's signed "
            "six-bit range");
}

TEST(BlockedGemm, ExpandedFp8WeightsUseAScratchPerSubWave) {
  auto request = config(12, 32, 32, 32, 16, 12, 2, GemmDataType::F16F8Weights);
  request.input_scale = -3;
  const auto plan = plan_blocked_gemm(request);
  const auto& phases = plan.schedule.phases;
  ASSERT_EQ(phases.size(), 4u);
  const auto& commands = phases[1].compute().commands;
  ASSERT_EQ(commands.size(), 4u);
  // Each of the two inner blocks first expands its FP8 right block into the scratch, then runs the
  // GEMM on it.
  EXPECT_EQ(kernels(phases[1]),
            (std::vector<std::string>{"expand_f8_f143_to_f16", "gemm_f16_f8w_init_small_rows",
                                      "expand_f8_f143_to_f16", "gemm_f16_f8w_accumulate_small_rows"}));
  const TensorId scratch(2 + 2 + 2 * 1);
  EXPECT_EQ(commands[0]->inputs,
            (std::vector<TensorId>{plan.right_blocks[0].tensor, plan.right_blocks[0].tensor}));
  // The expansion covers one 16 x 32 right block, 512 FP8 values.
  EXPECT_EQ(commands[0]->arguments, (std::vector<std::uint32_t>{512, 253}));
  EXPECT_EQ(commands[0]->output, scratch);
  EXPECT_EQ(commands[0]->key->family, "weight-expansion");
  EXPECT_EQ(commands[0]->key->alignment, 4u);
  EXPECT_FALSE(commands[0]->key->abi.has_value());
  EXPECT_EQ(commands[1]->inputs, (std::vector<TensorId>{plan.left_blocks[0].tensor, scratch}));
  ASSERT_TRUE(commands[1]->key->abi.has_value());
  EXPECT_TRUE(commands[1]->key->abi->input_one_class);
  EXPECT_EQ(commands[1]->key->abi->input1_access, 1024u);
  EXPECT_EQ(commands[1]->key->abi->input0_extra, 16u);
  EXPECT_TRUE(commands[1]->arguments.empty());
  const auto records = records_of(plan.schedule, scratch.value);
  ASSERT_EQ(records.size(), 1u);
  // The 1024-byte scratch holds the 512 values as FP16. It sits 768 bytes past 0x80000, which is a
  // 12 x 32 FP16 block's size. It lives only in compute phase 1.
  EXPECT_EQ(records[0].address, 0x80000u + 768);
  EXPECT_EQ(records[0].bytes, 1024u);
  EXPECT_EQ(records[0].live_from, 1u);
  EXPECT_EQ(records[0].live_until, 2u);
}

TEST(BlockedGemm, ProfileMetadataIsOptIn) {
  auto request = config(12, 16, 32, 32, 16, 12, 2);
  const auto bare = plan_blocked_gemm(request);
  const auto& bare_gemm = *bare.schedule.phases[1].compute().commands[0];
  const auto& bare_copy = *bare.schedule.phases[3].compute().commands[0];
  EXPECT_TRUE(bare_gemm.metadata.empty());
  // The key values are rows, inner block and column block, and there is no metadata unless asked
  // for.
  EXPECT_EQ(bare_gemm.key->values, (std::vector<std::uint64_t>{12, 16, 32}));
  EXPECT_EQ(bare_gemm.key->family, "blocked-gemm");
  EXPECT_EQ(bare_gemm.key->alignment, 32u);
  EXPECT_EQ(bare_gemm.key->worker_count, 6);
  EXPECT_TRUE(bare_copy.metadata.empty());
  EXPECT_TRUE(bare_copy.key->values.empty());
  EXPECT_EQ(bare_copy.key->family, "gemm-output");

  request.profile_metadata = true;
  const auto profiled = plan_blocked_gemm(request);
  const auto& gemm = *profiled.schedule.phases[1].compute().commands[0];
  const auto& copy = *profiled.schedule.phases[3].compute().commands[0];
  EXPECT_EQ(gemm.metadata, (std::map<std::string, std::string>{{"label", "GEMM block (0, 0) inner block 0"},
                                                               {"wave", "0"},
                                                               {"output_block_row", "0"},
                                                               {"output_block_column", "0"},
                                                               {"inner_block", "0"},
                                                               {"row_start", "0"},
                                                               {"rows", "12"},
                                                               {"output_bytes", "768"},
                                                               {"block_dimension", "32"},
                                                               {"inner_block_dimension", "16"}}));
  // With profiling on, the copy's family names the wave and row range. Its key also gains a value.
  EXPECT_EQ(copy.key->family, "output-wave-0-rows-0..12");
  EXPECT_EQ(copy.key->values, (std::vector<std::uint64_t>{96}));
  EXPECT_EQ(copy.metadata,
            (std::map<std::string, std::string>{{"label", "store GEMM block (0, 0) rows 0..12"},
                                                {"wave", "0"},
                                                {"output_block_row", "0"},
                                                {"output_block_column", "0"},
                                                {"row_start", "0"},
                                                {"rows", "12"},
                                                {"bytes", "768"}}));
}

TEST(BlockedGemm, Refusals) {
  struct Case {
    BlockedGemmConfig request;
    Kind kind;
    std::string message;
  };
  // The divisor at the end depends on the data type: 16 for FP16, 32 for native FP8, 8 for F32.
  const std::string shape =
      "invalid graph: blocked GEMM requires a supported column block and "
      "inner blocks divisible by ";
  auto with = [](BlockedGemmConfig c, auto edit) {
    edit(c);
    return c;
  };
  const auto base = config(24, 32, 64, 32, 16, 12, 1);
  // Bad shapes come first: a 48 column block, 60 columns, 40 inner, and zero rows, row block or
  // tiles. An empty data window gives the same shape message.
  const std::vector<Case> cases = {
      {config(24, 32, 64, 48, 16, 12, 1), Kind::Graph, shape + "16"},
      {config(24, 32, 60, 32, 16, 12, 1), Kind::Graph, shape + "16"},
      {config(24, 40, 64, 32, 16, 12, 1), Kind::Graph, shape + "16"},
      {config(0, 32, 64, 32, 16, 12, 1), Kind::Graph, shape + "16"},
      {config(24, 32, 64, 32, 16, 0, 1), Kind::Graph, shape + "16"},
      {config(24, 32, 64, 32, 16, 12, 0), Kind::Graph, shape + "16"},
      {config(24, 32, 64, 32, 16, 12, 1, GemmDataType::F8F143), Kind::Graph, shape + "32"},
      {config(24, 32, 64, 32, 16, 12, 1, GemmDataType::F32), Kind::Graph, shape + "8"},
      {with(base, [](auto& c) { c.data_limit = c.data_base; }), Kind::Graph, shape + "16"},
      {config(24, 144, 64, 64, 72, 12, 1, GemmDataType::F32), Kind::Graph,
       "invalid graph: 18432-byte GEMM blocks exceed one exchange transfer"},
      {config(100, 128, 32, 32, 128, 100, 1), Kind::Memory,
       "SRAM allocation failed: one GEMM operand pair and its scratch do not fit on a tile"},
      {with(base, [](auto& c) { c.data_base = 0x88010; }), Kind::Memory,
       "SRAM allocation failed: GEMM operands do not fit their required IPU21 memory elements"},
      {with(base, [](auto& c) { c.data_base = 0x7FF00; }), Kind::Memory,
       "SRAM allocation failed: GEMM operands do not fit their required IPU21 memory elements"},
      {with(base, [](auto& c) { c.data_limit = c.data_base + 1000; }), Kind::Memory,
       "SRAM allocation failed: GEMM operands do not fit their required IPU21 memory elements"},
      // 257-row accumulators of 128 bytes pass the interleaved element.
      {config(257, 16, 64, 64, 16, 257, 1), Kind::Memory,
       "SRAM allocation failed: GEMM operands do not fit their required IPU21 memory elements"},
      {with(base, [](auto& c) { c.data_limit = c.data_base + 2000; }), Kind::Memory,
       "SRAM allocation failed: GEMM resident data exhausts tile 0: 0x8a200 exceeds 0x887d0"},
      {with(base,
            [](auto& c) {
              c.data_base = 0xFFFFF000;
              c.data_limit = 0xFFFFFFFF;
            }),
       Kind::Memory, "SRAM allocation failed: GEMM data address overflow"},
      {with(base,
            [](auto& c) {
              c.data_base = 0xFFFFFC00;
              c.data_limit = 0xFFFFFFFF;
            }),
       Kind::Memory, "SRAM allocation failed: GEMM per-tile data address overflow"},
  };
  // Each case must fail with exactly the listed kind and message.
  for (const auto& c : cases) {
    EXPECT_EQ(error_text_of_kind(c.kind, [&] { plan_blocked_gemm(c.request); }), c.message);
  }
  // The base configuration itself plans.
  EXPECT_NO_THROW(plan_blocked_gemm(base));
}

// Remapping must add the offset to every id: blocks, records, alias sources, transfers, and
// command inputs and outputs.
TEST(BlockedGemm, RemapShiftsEveryTensorAndCopiesSharedCommands) {
  auto plan = plan_blocked_gemm(config(24, 32, 96, 32, 16, 12, 4));
  const BlockedGemmPlan original = plan;
  remap_gemm_tensors(plan, 1000);
  EXPECT_EQ(plan.left_blocks[1].tensor.value, original.left_blocks[1].tensor.value + 1000);
  EXPECT_EQ(plan.right_blocks[0].tensor.value, original.right_blocks[0].tensor.value + 1000);
  EXPECT_EQ(plan.output_blocks[5].tensor.value, original.output_blocks[5].tensor.value + 1000);
  const auto& records = plan.schedule.allocations.records();
  const auto& before = original.schedule.allocations.records();
  ASSERT_EQ(records.size(), before.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].tensor.value, before[i].tensor.value + 1000);
    if (before[i].kind.is_home_alias()) {
      EXPECT_EQ(records[i].kind.source().value, before[i].kind.source().value + 1000);
    }
  }
  for (std::size_t p = 0; p < plan.schedule.phases.size(); ++p) {
    const auto& phase = plan.schedule.phases[p];
    const auto& old = original.schedule.phases[p];
    if (phase.is_exchange()) {
      for (std::size_t t = 0; t < phase.exchange().transfers.size(); ++t) {
        EXPECT_EQ(phase.exchange().transfers[t].tensor.value,
                  old.exchange().transfers[t].tensor.value + 1000);
      }
      continue;
    }
    for (std::size_t k = 0; k < phase.compute().commands.size(); ++k) {
      const auto& now = *phase.compute().commands[k];
      // The copy kept from before still shows the old ids. So remapping gives the plan its own
      // commands and leaves the shared ones unchanged.
      const auto& then = *old.compute().commands[k];
      EXPECT_EQ(now.output.value, then.output.value + 1000);
      EXPECT_EQ(now.inputs[0].value, then.inputs[0].value + 1000);
      EXPECT_EQ(now.inputs[1].value, then.inputs[1].value + 1000);
    }
  }

  // Offset 0 changes nothing but drops the cached index.
  auto same = original;
  EXPECT_EQ(same.schedule.allocations.next_tensor_id().value, 4 + 6 + 3 * 6 + 2 * 5 + 1);
  EXPECT_TRUE(same.schedule.allocations.has_index());
  // Even a zero offset clears the cached allocation index.
  remap_gemm_tensors(same, 0);
  EXPECT_FALSE(same.schedule.allocations.has_index());
  EXPECT_EQ(same.left_blocks, original.left_blocks);
  EXPECT_EQ(same.schedule.allocations.records(), original.schedule.allocations.records());

  auto overflow = original;
  // Adding UINT64_MAX to any id wraps, and this is refused as an overflow.
  EXPECT_EQ(error_text_of_kind(Kind::Graph, [&] { remap_gemm_tensors(overflow, UINT64_MAX); }),
            "invalid graph: GEMM tensor ID overflow");
}

}  // namespace
}  // namespace ipu_compiler
